/*
 * Exercises prompt loading by writing small template files into a temporary directory and reading
 * them back through a loader rooted there. A load goes through name lookup, UTF-8 decoding,
 * line-end normalisation and a cache, so several tests rewrite or delete a file between two loads
 * to tell cached text from a fresh read. The last test leaves the temporary directory and checks
 * the real templates named by the default configuration.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_env.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/prompts.hpp"

using namespace engine::memory::llm;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR and LF bytes as given on any platform. The stream closes on return, so a
// load right after sees the whole text, and truncation lets a second call replace the file.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The directory must stay declared before the loader, whose initialiser reads its path.
struct Templates {
  testsupport::TempDir dir;
  PromptLoader loader{dir.path()};
  void put(const std::string& name, const std::string& bytes) { write(dir.path() / name, bytes); }
};

// Gives the error number of a filesystem error, or 0 when the load succeeds. Other exception types
// pass through and fail the test.
int error_of(const std::function<void()>& load) {
  try {
    load();
  } catch (const fs::filesystem_error& e) {
    return e.code().value();
  }
  return 0;
}

}  // namespace

TEST(PromptLoader, MdNameFallsBackToPromptFile) {
  Templates t;
  t.put("extract_v1.prompt", "from prompt {chunk}");
  EXPECT_EQ(t.loader.load_prompt("extract_v1.md"), "from prompt {chunk}");
  // Cached under the name as passed: the file can go away.
  fs::remove(t.dir.path() / "extract_v1.prompt");
  EXPECT_EQ(t.loader.load_prompt("extract_v1.md"), "from prompt {chunk}");

  t.put("both.md", "md wins");
  t.put("both.prompt", "prompt loses");
  EXPECT_EQ(t.loader.load_prompt("both.md"), "md wins");
}

TEST(PromptLoader, MissingFilesFailWithNotFoundAndNoOtherFallback) {
  Templates t;
  t.put("X.prompt", "never read");
  t.put("notes.prompt", "never read");
  EXPECT_EQ(error_of([&] { t.loader.load_prompt("X.MD"); }), ENOENT);  // suffix compared exactly
  // A sibling notes.prompt exists, yet neither .txt nor a bare name leads to it.
  EXPECT_EQ(error_of([&] { t.loader.load_prompt("notes.txt"); }), ENOENT);
  EXPECT_EQ(error_of([&] { t.loader.load_prompt("notes"); }), ENOENT);
  EXPECT_EQ(error_of([&] { t.loader.load_prompt("absent.md"); }), ENOENT);
  // A failed load caches nothing: the file is found once it exists.
  t.put("absent.md", "now here");
  EXPECT_EQ(t.loader.load_prompt("absent.md"), "now here");
}

TEST(PromptLoader, LineEndingsAreNormalisedBeforeHashing) {
  Templates t;
  // The three files differ in line ends alone. A CRLF pair must become one LF, not two, or the
  // blank line would double.
  t.put("lf.md", "line one\nline two\n\nend");
  t.put("crlf.md", "line one\r\nline two\r\n\r\nend");
  t.put("cr.md", "line one\rline two\r\rend");
  const std::string golden = "807201c4497e8255a682a139df05d52a3280581676b7ba168a0876a0b79b927d";
  for (const char* name : {"lf.md", "crlf.md", "cr.md"}) {
    EXPECT_EQ(t.loader.load_prompt(name), "line one\nline two\n\nend") << name;
    EXPECT_EQ(t.loader.prompt_hash(name), golden) << name;
  }
  // A byte-order mark is text like any other.
  t.put("bom.md", "\xEF\xBB\xBFhi\r\n");
  EXPECT_EQ(t.loader.load_prompt("bom.md"), "\xEF\xBB\xBFhi\n");
}

TEST(PromptLoader, FirstLoadWinsUntilRestart) {
  Templates t;
  t.put("extract_v1.md", "first");
  // Hashing counts as the first load: the text read here is what load_prompt returns after the
  // edit.
  const auto hash = t.loader.prompt_hash("extract_v1.md");
  t.put("extract_v1.md", "edited");
  EXPECT_EQ(t.loader.load_prompt("extract_v1.md"), "first");
  EXPECT_EQ(t.loader.prompt_hash("extract_v1.md"), hash);
  PromptLoader fresh(t.dir.path());
  EXPECT_EQ(fresh.load_prompt("extract_v1.md"), "edited");
}

TEST(PromptLoader, InvalidUtf8IsADecodeErrorAndNotCached) {
  Templates t;
  // In UTF-8, E9 opens a three-byte sequence, so ending the text there is ill-formed. C3 A9 is the
  // valid form of the same letter.
  t.put("bad.md", "caf\xE9");
  EXPECT_THROW(t.loader.load_prompt("bad.md"), PromptDecodeError);
  t.put("bad.md", "caf\xC3\xA9");
  EXPECT_EQ(t.loader.load_prompt("bad.md"), "caf\xC3\xA9");
}

// The shipped templates: each found through the process loader, holding the
// placeholder its caller fills and naming the reply keys its reader expects.
TEST(ShippedPrompts, HoldTheirPlaceholdersAndReplyKeys) {
  const engine::memory::LocalRuntimeConfig config;
  struct Case {
    std::string name;
    std::string placeholder;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {config.extract_prompt,
       "{chunk}",
       {"\"facts\"", "\"text\"", "\"type\"", "\"importance\"", "\"entities\"", "\"valid_from\"", "mutable_fact",
        "preference", "exact_record", "relation", "decision", "entity"}},
      {config.extract_triple_prompt, "{statement}", {"\"is_triple\"", "\"subject\"", "\"relation\"", "\"object\""}},
      {config.extract_triples_prompt, "{statement}", {"\"triples\"", "\"subject\"", "\"relation\"", "\"object\""}},
      {config.extract_nl_triples_prompt, "{statement}", {"\"triples\"", "\"subject\"", "\"relation\"", "\"object\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = load_prompt(c.name);
    EXPECT_NE(text.find(c.placeholder), std::string::npos);
    for (const auto& key : c.keys) EXPECT_NE(text.find(key), std::string::npos) << key;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(prompt_hash(c.name).size(), 64u);
  }
  EXPECT_TRUE(fs::exists(prompt_dir() / "extract_v1.md"));
}
