// Shared pieces of the witness tests: the example repository file, its
// three facts, keys, and runners for the independent oracle and for pytest.
#pragma once

#include "common/json_text.hpp"
#include "support/engine_probe.hpp"
#include "support/test_env.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace witness_fixture {

using Json = nlohmann::ordered_json;

inline const std::string SOURCE =
    "def f(a, /, b, *args, c, **kw):\n    pass\n\n\ndef g(self):\n    self.save()\n    len(x)\n    make()()\n";
inline const std::string KEY = "0123456789abcdef0123456789abcdef";
inline const std::string PATH = "tessary_orvo/a.py";
inline const std::string GOLDEN_MODULE_SHA = "3e987ad3bccd0bddc1329c3b20f780175e91694758c45ae6384d47137851c59a";
inline const std::string GOLDEN_MODULE = "tests/_quillmere_witness/test_memory_facts_3e987ad3bccd0bdd.py";

inline Json fact(const std::string& id, const std::string& kind, const Json& expected, const Json& scope = nullptr,
                 const std::string& path = PATH) {
  return Json{{"fact_id", id}, {"kind", kind}, {"path", path}, {"expected", expected}, {"scope", scope}};
}

/// The three facts of the example, in this order.
inline Json three_facts() {
  return Json::array({fact("f-1", "signature", Json::array({"a", "b", "c", "*args", "**kw"}), "f"),
                      fact("f_2", "calls", Json::array({"len", "make", "save"}), "g"),
                      fact("f3", "def_count", 2)});
}

inline std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

/// A repository holding tessary_orvo/a.py with SOURCE.
struct Repo {
  testsupport::TempDir temp;
  std::filesystem::path root;
  Repo() : root(std::filesystem::canonical(temp.path()) / "repo") { write(root / PATH, SOURCE); }
  std::filesystem::path witness_dir() const { return root / "tests/_quillmere_witness"; }
  std::size_t module_count() const {
    if (!std::filesystem::is_directory(witness_dir())) return 0;
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(witness_dir())) n += e.is_regular_file();
    return n;
  }
};

/// Answers of the standard-library oracle, one per request.
inline std::vector<Json> oracle(const std::vector<Json>& requests) {
  std::string input;
  for (const auto& r : requests) input += common::dumps(r) + "\n";
  const auto script = testsupport::source_dir() / "tests/engine/memory/code/witness/witness_oracle.py";
  const auto run = testsupport::run_program("/usr/bin/python3", {script.string()}, {}, input);
  if (run.status != 0) throw std::runtime_error("oracle failed: " + run.err);
  std::vector<Json> out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
  return out;
}

inline constexpr const char* PYTEST_MISSING =
    "python3-pytest is not installed; tools/install-deps.sh installs it";

/// Debian's pytest over the witness folder of `root`.
inline testsupport::RunResult pytest(const std::filesystem::path& root) {
  return testsupport::run_program("/usr/bin/python3",
                                  {"-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", root.string(),
                                   (root / "tests/_quillmere_witness").string()},
                                  {"PYTHONDONTWRITEBYTECODE=1"});
}

/// Whether Debian's pytest imports. The suite runs the generated modules
/// with it, so its absence fails a test rather than skipping one.
inline bool pytest_available() {
  return testsupport::run_program("/usr/bin/python3", {"-c", "import pytest"}).status == 0;
}

}  // namespace witness_fixture
