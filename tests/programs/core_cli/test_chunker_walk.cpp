// The whole-project ingest's building blocks: chunking, the source walk, the
// strict reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "programs/core_cli/chunker.hpp"
#include "programs/core_cli/walk.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using programs::core_cli::chunk_text;

// One byte for each character, so the expected character counts can be compared with size().
std::string run_of(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(IngestChunker, CutsAtWhiteSpaceWithinTheLastHundredCharacters) {
  std::string space_at_1900 = run_of(5000);
  space_at_1900[1900] = ' ';
  std::string space_at_1901 = run_of(5000);
  space_at_1901[1901] = ' ';
  std::string space_at_2000 = run_of(2500);
  space_at_2000[2000] = ' ';
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  // With the space at 1,901 the first chunk is 1,901 long. The next window of 2,000 starts at the
  // space itself, which is then trimmed, leaving 1,999; 5,000 - 3,901 = 1,099 remain. The outer
  // white space of the text goes before any cutting, so 2,005 characters that trim to 2,000 stay
  // one chunk.
  const Case cases[] = {
      {"2,000 characters: one chunk", run_of(2000), {2000}},
      {"trimmed to 2,000", "  \n" + run_of(2000) + "\t ", {2000}},
      {"2,500 with its only space at 2,000", space_at_2000, {2000, 499}},
      {"5,000 without white space: hard cuts", run_of(5000), {2000, 2000, 1000}},
      {"space at 1,900 is out of reach", space_at_1900, {2000, 2000, 1000}},
      {"space at 1,901 is the cut", space_at_1901, {1901, 1999, 1099}},
      {"blank", " \n\t\u00a0\u3000", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = chunk_text(c.text);
    std::vector<std::size_t> sizes;
    for (const auto& ch : chunks) sizes.push_back(ch.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  // The sizes alone do not show which character was dropped; this does.
  EXPECT_EQ(chunk_text(space_at_2000)[0], run_of(2000));
}

TEST(IngestChunker, CountsCodePointsAndUnicodeWhiteSpace) {
  // 1,950 two-byte letters, a no-break space (Unicode white space), 1,000 more.
  std::string text;
  // Two bytes per letter tell the units apart: the cut falls at code point 1,950, within the last
  // hundred of the 2,000 window, which is byte 3,900. Counting bytes would cut far earlier.
  for (int i = 0; i < 1950; ++i) text += "\u00e9";
  text += "\u00a0";
  for (int i = 0; i < 1000; ++i) text += "\u00e9";
  auto chunks = chunk_text(text);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 1950u * 2);
  EXPECT_EQ(chunks[1].size(), 1000u * 2);
  EXPECT_EQ(programs::core_cli::chunk_token_count("abc"), 1);
  // A quarter of the code points, rounded down, but at least 1: 7 / 4 gives 1, and "abc" gives 1
  // instead of 0. The eight two-byte letters below give 2, where a count of bytes would give 4.
  EXPECT_EQ(programs::core_cli::chunk_token_count("abcdefg"), 1);
  EXPECT_EQ(programs::core_cli::chunk_token_count(run_of(2000)), 500);
  EXPECT_EQ(programs::core_cli::chunk_token_count("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), 2);
  EXPECT_THROW(chunk_text("x", 0), std::invalid_argument);
}

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Collects the relative paths in a set, so the order of the walk is not part of the test. The
// callback also checks that the full path is the canonical root joined with the relative one.
std::set<std::string> walked(const fs::path& root) {
  std::set<std::string> rels;
  programs::core_cli::iter_source_files(root, [&](const programs::core_cli::FileRef& f) {
    EXPECT_EQ(f.path, fs::weakly_canonical(root) / f.rel);
    rels.insert(f.rel);
  });
  return rels;
}

TEST(IngestWalk, FixedFiltersDecideWhichFilesAreRead) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "proj";
  write(root / "src/app/main.py", "x");
  // The extension is compared without regard to case. The three names after it have no extension,
  // ".bashrc" included, and are left out.
  write(root / "main.PY", "x");
  write(root / "README", "x");
  write(root / "Dockerfile", "x");
  write(root / ".bashrc", "x");
  // Lock files are refused by name: conf.json and its ".json" extension pass.
  write(root / "package-lock.json", "{}");
  write(root / "pnpm-lock.yaml", "a: 1");
  write(root / "conf.json", "{}");
  write(root / "node_modules/pkg/index.js", "x");
  write(root / "deep/a/node_modules/b.js", "x");
  write(root / ".git/hooks/x.sh", "x");
  write(root / "lib/build/gen.c", "x");
  // The size limit is inclusive: 1,000,000 bytes are read, one more is not.
  write(root / "exact.txt", std::string(1000000, 'a'));
  write(root / "over.txt", std::string(1000001, 'a'));
  write(root / "target.md", "x");
  // A link to a file is reported under its own name besides its target, so the same content
  // appears twice; a dangling link is passed over without an error.
  fs::create_symlink(root / "target.md", root / "link.md");
  fs::create_symlink(root / "missing.md", root / "dangling.md");
  fs::create_directory_symlink(root / "src", root / "srclink");  // not descended

  EXPECT_EQ(walked(root), (std::set<std::string>{"src/app/main.py", "main.PY", "conf.json", "exact.txt",
                                                 "target.md", "link.md"}));
  // A root below a folder named like a skipped one yields nothing, at any depth.
  write(dir.path() / "build/checkout/proj/a.py", "x");
  // The folders above the root count too, so the temporary directory of this test must not itself
  // lie below a folder with a skipped name.
  EXPECT_TRUE(walked(dir.path() / "build/checkout/proj").empty());
  EXPECT_TRUE(walked(root / "node_modules").empty());
  EXPECT_TRUE(walked(dir.path() / "missing").empty());
}

TEST(IngestWalk, ReaderIsStrictUtf8WithUniversalLineEnds) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    // Empty when the file cannot be read as strict UTF-8; a missing file gives the same result, so
    // callers cannot tell the two apart.
    std::optional<std::string> text;
  };
  // The length is given for the NUL case because a plain literal would end at the NUL. The three
  // bytes ed a0 80 would encode U+D800, a surrogate, which strict UTF-8 forbids.
  const Case cases[] = {
      {"CR LF and lone CR", "a\r\nb\rc\n", "a\nb\nc\n"},
      {"BOM stays", "\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      {"NUL is text", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"invalid byte", "ok\xff", std::nullopt},
      {"encoded surrogate", "\xed\xa0\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir.path() / "f.txt", c.bytes);
    EXPECT_EQ(programs::core_cli::_read_text(dir.path() / "f.txt"), c.text);
  }
  EXPECT_EQ(programs::core_cli::_read_text(dir.path() / "absent.txt"), std::nullopt);
}

}  // namespace
