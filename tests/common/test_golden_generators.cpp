// The committed golden files are what their generator scripts write today:
// each script is run into a temporary file and the bytes are compared, so a
// script edited without regenerating its file (or a file edited by hand)
// fails here. The scripts run at the same time; the tokenizer's needs node
// and the pinned js-tiktoken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, not as an error; the caller has to tell
// the two apart.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the command in a shell with its output discarded. A command the shell cannot find exits
// with a nonzero status too, so it counts as not available.
bool available(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

// Single quotes keep a path with blanks or a $ one literal word for the shell.
std::string shell_word(const fs::path& path) { return "'" + path.string() + "'"; }

struct Generator {
  std::string name;
  std::string command;  // writes the fresh file to `fresh`
  fs::path committed;
  fs::path fresh;
};

}  // namespace

// Collects one command per golden file, starts them all, then waits for them in the same order and
// compares.
TEST(GoldenGenerators, CommittedFilesMatchTheirScripts) {
  if (!available("python3 --version")) GTEST_SKIP() << "python3 is not available";
  const fs::path root = testsupport::source_dir();
  testsupport::TempDir tmp;

  std::vector<Generator> generators;
  // The name also names the output, "shims" giving shims.json in the temporary folder, so two
  // generators must not share one. Each command has a shell of its own, so its cd moves neither
  // the test nor the other scripts.
  auto python = [&](const std::string& name, const fs::path& script, const fs::path& committed) {
    const fs::path fresh = tmp.path() / (name + ".json");
    // Run from the script's folder: some scripts read files beside them.
    generators.push_back({name,
                          "cd " + shell_word(script.parent_path()) + " && python3 " + shell_word(script) + " > " +
                              shell_word(fresh),
                          committed, fresh});
  };
  python("shims", root / "tests/proxy/providers/golden/gen_shims_golden.py", root / "tests/proxy/providers/golden/shims_golden.json");
  python("memory", root / "tests/proxy/memory_client/golden/gen_memory_golden.py",
         root / "tests/proxy/memory_client/golden/memory_golden.json");
  python("common", root / "tests/common/golden/gen_common_golden.py", root / "tests/common/golden/common_golden.json");
  python("fact_text", root / "tests/engine/memory/golden/gen_fact_text_golden.py",
         root / "tests/engine/memory/golden/fact_text_golden.json");
  python("fact_writers", root / "tests/engine/memory/golden/gen_fact_writers_golden.py",
         root / "tests/engine/memory/golden/fact_writers_golden.json");
  python("chunker", root / "tests/core/golden/ingestion_chunker_golden.py",
         root / "tests/core/golden/ingestion_chunker_golden.json");
  python("context_block", root / "tests/core/golden/core_context_block_golden.py",
         root / "tests/core/golden/core_context_block_golden.json");
  python("telemetry_rows", root / "tests/core/golden/core_telemetry_golden.py",
         root / "tests/core/golden/core_telemetry_golden.json");
  python("chat_history", root / "tests/core/golden/core_chat_history_golden.py",
         root / "tests/core/golden/core_chat_history_golden.json");

  const fs::path deps = root / ".deps";
  const fs::path corpus = root / "tests/proxy/tokenizers/tokenizer_corpus";
  if (available("node --version") && fs::exists(deps / "js-tiktoken/package.json")) {
    const fs::path fresh = tmp.path() / "tokenizer.json";
    const std::string script = shell_word(corpus / "generate_golden.js");
    // This script gets its output path as an argument, so the command needs no redirection of its
    // standard output.
    generators.push_back(
        {"tokenizer", "node " + script + " " + shell_word(deps) + " " + shell_word(fresh), corpus / "golden.json", fresh});
  } else {
    std::cout << "tokenizer golden file not checked: node or js-tiktoken is not available\n";
  }

  // Declared after tmp, hence destroyed before it: the destructor of a future from std::async
  // waits, so a failed ASSERT below still lets the remaining scripts end while tmp exists.
  std::vector<std::future<int>> runs;
  for (const auto& g : generators) {
    const std::string command = g.command + " 2> " + shell_word(fs::path(g.fresh.string() + ".err"));
    // Without launch::async the library may put a run off until get(), one after another. The
    // command is captured by value because the loop's string is gone before the thread is done
    // with it.
    runs.push_back(std::async(std::launch::async, [command] { return std::system(command.c_str()); }));
  }
  for (std::size_t i = 0; i < generators.size(); ++i) {
    const auto& g = generators[i];
    // get() waits for this script. A failing one ends the test here with its error output, and the
    // generators after it are not compared.
    ASSERT_EQ(runs[i].get(), 0) << g.name << ": " << read_bytes(g.fresh.string() + ".err");
    const std::string fresh = read_bytes(g.fresh);
    // A missing committed file also reads as empty, so two empty strings would pass the comparison
    // below.
    EXPECT_FALSE(fresh.empty()) << g.name;
    // Comparing inside EXPECT_TRUE keeps a failure to the name and path; EXPECT_EQ would print the
    // contents of both files.
    EXPECT_TRUE(fresh == read_bytes(g.committed)) << g.name << ": " << g.committed.string()
                                                 << " differs from what its script writes now";
  }
}
