// Deterministic source trees for the indexing benchmarks: a project of
// Python, JavaScript and TypeScript files of a chosen total size, with
// deny-listed folders and non-source files beside them, and a git
// repository whose two branches differ in a chosen number of files.
//
// The content depends only on the seed (a fixed generator and its raw
// output; no library distributions, whose results differ between
// implementations).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace bench_tree {

namespace fs = std::filesystem;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  /// In [0, n).
  std::uint64_t below(std::uint64_t n) { return engine_() % n; }

 private:
  std::mt19937_64 engine_;
};

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  for (std::size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

inline std::string read_file(const fs::path& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path.string());
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Statement lines of a function body: `n` lines at `indent`, varied by the
// generator so that no two bodies are alike.
inline std::string body_lines(Rng& rng, int n, const std::string& indent, bool python) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    const auto a = std::to_string(rng.below(10000)), b = std::to_string(rng.below(100));
    switch (rng.below(4)) {
      case 0:
        s += indent + (python ? "value_" + b + " = compute(value, " + a + ")\n"
                              : "const value_" + b + "_" + std::to_string(i) + " = compute(value, " + a + ");\n");
        break;
      case 1:
        s += indent + (python ? "if value > " + a + ":\n" + indent + "    value -= " + b + "\n"
                              : "if (value > " + a + ") {\n" + indent + "  value -= " + b + ";\n" + indent + "}\n");
        break;
      case 2:
        s += indent + (python ? "items.append((value, \"entry " + a + "\"))\n"
                              : "items.push([value, 'entry " + a + "']);\n");
        break;
      default:
        s += indent + (python ? "# adjust by " + b + " for case " + a + "\n" + indent + "value = value * " + b + " % 9973\n"
                              : "// adjust by " + b + " for case " + a + "\n" + indent + "value = (value * " + b + ") % 9973;\n");
    }
  }
  return s;
}

inline std::string python_file(Rng& rng, std::size_t target, std::uint64_t id) {
  std::string s = "\"\"\"Module " + std::to_string(id) + ".\"\"\"\nimport os\nimport sys\n\n\n";
  for (int k = 0; s.size() < target; ++k) {
    if (k % 3 == 0) {
      s += "class Model" + std::to_string(k) + ":\n    def __init__(self, value):\n        self.value = value\n\n";
      for (int j = 0, m = 2 + static_cast<int>(rng.below(4)); j < m; ++j)
        s += "    def method_" + std::to_string(j) + "(self, value):\n        items = []\n" +
             body_lines(rng, 6 + static_cast<int>(rng.below(16)), "        ", true) + "        return value, items\n\n";
      s += "\n";
    } else {
      s += "def helper_" + std::to_string(k) + "(value):\n    items = []\n" +
           body_lines(rng, 8 + static_cast<int>(rng.below(24)), "    ", true) + "    return value, items\n\n\n";
    }
  }
  return s;
}

inline std::string javascript_file(Rng& rng, std::size_t target, std::uint64_t id) {
  std::string s = "// Module " + std::to_string(id) + "\n'use strict';\n\n";
  for (int k = 0; s.size() < target; ++k) {
    if (k % 3 == 0) {
      s += "class Store" + std::to_string(k) + " {\n  constructor(items) {\n    this.items = items;\n  }\n\n";
      for (int j = 0, m = 2 + static_cast<int>(rng.below(4)); j < m; ++j)
        s += "  pick" + std::to_string(j) + "(value) {\n    const items = [];\n" +
             body_lines(rng, 6 + static_cast<int>(rng.below(16)), "    ", false) + "    return [value, items];\n  }\n\n";
      s += "}\n\n";
    } else {
      s += "function compute" + std::to_string(k) + "(value) {\n  const items = [];\n" +
           body_lines(rng, 8 + static_cast<int>(rng.below(24)), "  ", false) + "  return [value, items];\n}\n\n";
    }
  }
  return s;
}

inline std::string typescript_file(Rng& rng, std::size_t target, std::uint64_t id) {
  std::string s = "// Module " + std::to_string(id) + "\nimport { compute } from './compute';\n\n";
  for (int k = 0; s.size() < target; ++k) {
    switch (k % 4) {
      case 0:
        s += "export interface Shape" + std::to_string(k) + " {\n  id: number;\n  name: string;\n  weight: number;\n}\n\n";
        break;
      case 1:
        s += "export class Service" + std::to_string(k) + " {\n  private count = " + std::to_string(rng.below(100)) + ";\n\n";
        for (int j = 0, m = 2 + static_cast<int>(rng.below(3)); j < m; ++j)
          s += "  handle" + std::to_string(j) + "(value: number): [number, unknown[]] {\n    const items: unknown[] = [];\n" +
               body_lines(rng, 6 + static_cast<int>(rng.below(14)), "    ", false) + "    return [value, items];\n  }\n\n";
        s += "}\n\n";
        break;
      case 2:
        s += "export type Pair" + std::to_string(k) + " = { left: number; right: string };\n\n";
        break;
      default:
        s += "export function load" + std::to_string(k) + "(value: number): [number, unknown[]] {\n"
             "  const items: unknown[] = [];\n" +
             body_lines(rng, 8 + static_cast<int>(rng.below(20)), "  ", false) + "  return [value, items];\n}\n\n";
    }
  }
  return s;
}

struct TreeStats {
  std::uint64_t source_files = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t other_files = 0;
};

/// The languages of a generated project's source files.
enum class Mix {
  mixed,    // 40% Python, 30% JavaScript, 30% TypeScript
  python,   // Python only
  scripts,  // half JavaScript, half TypeScript
};

/// Writes a project of about `source_bytes` of source below `root`: files of
/// 2-18 KB in the languages of `mix`, in packages of 40, plus a node_modules
/// tree, a build output folder, a cache folder and non-source files, none of
/// which is indexed.
inline TreeStats generate_project(const fs::path& root, std::uint64_t source_bytes, std::uint64_t seed = 1,
                                  Mix mix = Mix::mixed) {
  Rng rng(seed);
  TreeStats stats;
  for (std::uint64_t id = 0; stats.source_bytes < source_bytes; ++id) {
    const std::size_t target = 2048 + rng.below(16 * 1024);
    const auto drawn = rng.below(10);
    // 0-3 Python, 4-6 JavaScript, 7-9 TypeScript.
    const auto kind = mix == Mix::mixed ? drawn : mix == Mix::python ? 0 : drawn < 5 ? 4 : 7;
    const fs::path dir = root / "src" / ("pkg" + std::to_string(id / 40));
    std::string content;
    fs::path path;
    if (kind < 4) {
      content = python_file(rng, target, id);
      path = dir / ("mod" + std::to_string(id) + ".py");
    } else if (kind < 7) {
      content = javascript_file(rng, target, id);
      path = dir / ("mod" + std::to_string(id) + ".js");
    } else {
      content = typescript_file(rng, target, id);
      path = dir / ("mod" + std::to_string(id) + ".ts");
    }
    write_file(path, content);
    ++stats.source_files;
    stats.source_bytes += content.size();
    if (id % 40 == 0) {
      write_file(dir / "README.md", "# Package " + std::to_string(id / 40) + "\n");
      write_file(dir / "logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
      stats.other_files += 2;
    }
  }
  for (int p = 0; p < 200; ++p)
    for (int f = 0; f < 10; ++f)
      write_file(root / "node_modules" / ("dep" + std::to_string(p)) / ("index" + std::to_string(f) + ".js"),
                 javascript_file(rng, 4096, 1000000 + p * 10 + f));
  for (int f = 0; f < 200; ++f) write_file(root / "dist" / ("bundle" + std::to_string(f) + ".js"), "var a=1;\n");
  for (int f = 0; f < 200; ++f) write_file(root / "src/__pycache__" / ("m" + std::to_string(f) + ".py"), "x = 1\n");
  stats.other_files += 2000 + 400;
  return stats;
}

inline int git(const fs::path& dir, const std::string& args) {
  const std::string cmd =
      "git -C '" + dir.string() + "' -c user.email=bench@example.com -c user.name=bench " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

/// A git repository at `root` with a project of `source_bytes` on branch
/// "main" and a branch "other" on which `changed` of its source files differ
/// (main is checked out at the end). Returns false when git is missing.
inline bool generate_repository(const fs::path& root, std::uint64_t source_bytes, int changed, std::uint64_t seed = 2) {
  generate_project(root, source_bytes, seed);
  if (git(root, "init -q -b main") != 0) return false;
  if (git(root, "add -A") != 0 || git(root, "commit -q -m base") != 0) return false;
  if (git(root, "checkout -q -b other") != 0) return false;
  int done = 0;
  for (auto it = fs::recursive_directory_iterator(root / "src"); it != fs::recursive_directory_iterator() && done < changed;
       ++it) {
    const auto ext = it->path().extension();
    if (!it->is_regular_file() || (ext != ".py" && ext != ".js" && ext != ".ts")) continue;
    // One entity's text changes: its first return gets a second blank.
    std::string content = read_file(it->path());
    const auto at = content.find("return ");
    if (at == std::string::npos) continue;
    content.insert(at + 6, " ");
    write_file(it->path(), content);
    ++done;
  }
  return git(root, "commit -q -a -m other") == 0 && git(root, "checkout -q main") == 0;
}

}  // namespace bench_tree
