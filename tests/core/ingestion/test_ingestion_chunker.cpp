// The source chunker against golden values computed by an independent
// script (tests/core/golden/ingestion_chunker_golden.py).
#include "core/ingestion/chunker.hpp"
#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "core/ingestion/text.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace core::ingestion;
using nlohmann::json;

namespace {

// Beside this source file, wherever the tests run from.
fs::path golden_dir() { return fs::path(__FILE__).parent_path().parent_path() / "golden"; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const json& golden() {
  static const json value = json::parse(read_text(golden_dir() / "ingestion_chunker_golden.json"));
  return value;
}

void expect_chunks(const std::vector<Chunk>& actual, const json& expected, const std::string& language,
                   const std::string& file_path, const std::string& label) {
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const auto& a = actual[i];
    const auto& e = expected[i];
    SCOPED_TRACE(label + " / chunk " + std::to_string(i));
    EXPECT_EQ(a.entity_kind, e["entity_kind"].get<std::string>());
    if (e["entity_name"].is_null()) {
      EXPECT_FALSE(a.entity_name.has_value()) << *a.entity_name;
    } else {
      EXPECT_EQ(a.entity_name.value_or("<none>"), e["entity_name"].get<std::string>());
    }
    EXPECT_EQ(a.line_start, e["line_start"].get<std::int64_t>());
    EXPECT_EQ(a.line_end, e["line_end"].get<std::int64_t>());
    EXPECT_EQ(a.text, e["text"].get<std::string>());
    EXPECT_EQ(a.stable_hash, e["stable_hash"].get<std::string>());
    EXPECT_EQ(a.token_estimate, e["token_estimate"].get<std::int64_t>());
    EXPECT_EQ(a.language, language);
    EXPECT_EQ(a.file_path, file_path);
    EXPECT_TRUE(a.metadata.empty());
  }
}

TEST(IngestionChunker, StableHashGolden) {
  for (const auto& c : golden()["stable_hash"])
    EXPECT_EQ(stable_hash(c["text"].get<std::string>()), c["stable_hash"].get<std::string>()) << c["text"];
}

TEST(IngestionChunker, StableHashInvariances) {
  const std::string base = "def f():\n    return 1\n";
  EXPECT_EQ(stable_hash("def f():\r\n    return 1\r\n"), stable_hash(base));
  EXPECT_EQ(stable_hash("\n \ndef f():  \n    return 1\xc2\xa0\n\n\n"), stable_hash(base));
  EXPECT_NE(stable_hash("def f():\n\n    return 1\n"), stable_hash(base));
  EXPECT_NE(stable_hash("def f():\n  return 1\n"), stable_hash(base));
  EXPECT_EQ(stable_hash("  \t \n"), stable_hash(""));
  EXPECT_EQ(stable_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The hash as its contract states it, step by step: CR LF made LF, the text
// cut at LF, every line rstrip()ped, empty lines at both ends dropped, the
// rest joined with LF.
std::string stepwise_stable_hash(std::string_view input) {
  std::string lf;
  for (std::size_t i = 0; i < input.size(); ++i)
    if (!(input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n')) lf += input[i];
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t at = lf.find('\n', start);
    lines.push_back(common::rstrip(std::string_view(lf).substr(start, at == std::string::npos ? std::string::npos : at - start)));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  std::size_t first = 0, last = lines.size();
  while (first < last && lines[first].empty()) ++first;
  while (last > first && lines[last - 1].empty()) --last;
  std::string joined;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  return common::sha256_hex(joined);
}

// Line ends, blank lines and trailing whitespace of every kind (Unicode
// spaces, a lone CR, CR CR LF, a stray or cut sequence before the line's
// end) mixed at random: the one-pass hash gives what the steps give.
TEST(IngestionChunker, StableHashAgreesWithItsStepsOnRandomTexts) {
  const std::string pieces[] = {"a",  "x()", " ",    "\t",       "\n",       "\r",       "\r\n", "\n\n",
                                "\x0b", "\x1c", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80", "\u00e9", "\xff", "\xc2",
                                "\xe2\x80"};
  std::mt19937 rng(5);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 24);
    for (int k = 0; k < count; ++k) text += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(stable_hash(text), stepwise_stable_hash(text)) << common::py_repr(text);
  }
  // Texts longer than the buffer a thread keeps between calls.
  const std::string line = "value = compute(value)   \r\n";
  std::string big;
  while (big.size() < (std::size_t{3} << 20)) big += line;
  EXPECT_EQ(stable_hash(big), stepwise_stable_hash(big));
  EXPECT_EQ(stable_hash("x\n"), stepwise_stable_hash("x\n"));
}

// Bytes that are valid UTF-8 without a CR are chunked as they are; any
// other bytes after their decode and newline change: the results agree
// with chunking the decoded text in every case.
TEST(IngestionChunker, ChunkBytesAgreesWithChunkingTheDecodedText) {
  std::string body;
  for (int k = 0; k < 30; ++k) body += "def f" + std::to_string(k) + "():\n    return " + std::to_string(k) + "\n\n";
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"plain", body},
      {"crlf", "def a():\r\n    return 1\r\n" + body},
      {"lone cr", "def a():\r    return 1\n" + body},
      {"invalid", "def a():\n    return '\xff'\n" + body},
      {"invalid and crlf", "def a():\r\n    return '\xc3'\r\n" + body},
      {"short", "x = '\u00e9'\n"},
  };
  for (const auto& c : cases) {
    const auto decoded = text::universal_newlines(text::decode_utf8_replace(c.bytes));
    EXPECT_EQ(chunk_bytes("pkg/m.py", c.bytes), chunk_source("python", "pkg/m.py", decoded)) << c.label;
  }
}

TEST(IngestionChunker, TokenEstimateGolden) {
  for (const auto& c : golden()["token_estimate"])
    EXPECT_EQ(detail::estimate_tokens(c["text"].get<std::string>()), c["token_estimate"].get<std::int64_t>())
        << c["text"];
}

TEST(IngestionChunker, ChunkSourceGolden) {
  for (const auto& c : golden()["chunks"]) {
    const auto name = c["name"].get<std::string>();
    const auto language = c["language"].get<std::string>();
    const std::string file_path = "src/case." + language;
    auto chunks = chunk_source(language, file_path, c["source"].get<std::string>());
    expect_chunks(chunks, c["expected"], language, file_path, name);
  }
}

TEST(IngestionChunker, ChunkFileGolden) {
  testsupport::TempDir tmp;
  for (const auto& c : golden()["files"]) {
    auto hex = c["bytes_hex"].get<std::string>();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    auto path = tmp.path() / c["file_name"].get<std::string>();
    std::ofstream(path, std::ios::binary) << bytes;
    expect_chunks(chunk_file(path), c["expected"], "python", path.string(), c["name"].get<std::string>());
  }
}

TEST(IngestionChunker, DetectLanguage) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"types.pyi", "python"},    {"Main.PY", "python"},       {"lib.cjs", "javascript"},
      {"a/b/c.mjs", "javascript"}, {"view.jsx", "javascript"}, {"app.d.ts", "typescript"},
      {"view.tsx", "tsx"},         {"Makefile", std::nullopt}, {".py", std::nullopt},
      {"name.", std::nullopt},     {"notes.txt", std::nullopt}, {"dir.py/file", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(detect_language(path), expected) << path;
}

TEST(IngestionChunker, ChunkFileEdgeCases) {
  testsupport::TempDir tmp;
  {
    testsupport::LogCapture log("quillmere.layer3.ingestion.chunker");
    auto missing = tmp.path() / "missing.py";
    EXPECT_TRUE(chunk_file(missing).empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"debug chunk_file: read failed for " + missing.string() +
                                                    ": [Errno 2] No such file or directory: '" + missing.string() +
                                                    "'"});
  }
  EXPECT_TRUE(chunk_file(tmp.path()).empty());
  fs::create_directories(tmp.path() / "dir.py");
  EXPECT_TRUE(chunk_file(tmp.path() / "dir.py").empty());
  std::ofstream(tmp.path() / "notes.txt") << "plain text\n";
  EXPECT_TRUE(chunk_file(tmp.path() / "notes.txt").empty());

  // The path text is the normal form the stored rows are keyed by.
  std::ofstream(tmp.path() / "ok.py") << "x = 1\n";
  auto chunks = chunk_file(tmp.path().string() + "//./ok.py");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].file_path, (tmp.path() / "ok.py").string());
  // A leading byte-order mark stays in the text.
  std::ofstream(tmp.path() / "bom.py") << "\xef\xbb\xbfx = 1\n";
  EXPECT_EQ(chunk_file(tmp.path() / "bom.py").at(0).text, "\xef\xbb\xbfx = 1\n");
}

TEST(IngestionChunker, UnknownLanguageFallsBackAndIsRemembered) {
  std::string source;
  for (int i = 0; i < 60; ++i) source += "line " + std::to_string(i) + "\n";
  auto chunks = chunk_source("cobol", "x.cbl", source);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].entity_kind, "file_window");
  EXPECT_EQ(chunks[0].line_end, 61);
}

TEST(IngestionChunker, SyntaxErrorsStillYieldEntities) {
  std::string source;
  for (int i = 0; i < 55; ++i) source += "v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  source += "def good():\n    return 1\n\nthis is ( not python\n";
  auto chunks = chunk_source("python", "x.py", source);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].entity_kind, "function_definition");
  EXPECT_EQ(chunks[0].entity_name, "good");
}

// A node's children are walked once each: picking child i by position costs
// i steps, which made a root of 100k error tokens (unclosed brackets) or a
// class of 50k methods take minutes.
TEST(IngestionChunker, NodesWithManyChildrenAreWalkedInLinearTime) {
  const auto start = std::chrono::steady_clock::now();
  std::string brackets(60, '\n');
  brackets += "def f():\n    " + std::string(100000, '[') + "\n";
  EXPECT_FALSE(chunk_source("python", "deep.py", brackets).empty());

  std::string methods = "class A:\n";
  for (int i = 0; i < 50000; ++i) methods += "    def m" + std::to_string(i) + "(self): pass\n";
  auto chunks = chunk_source("python", "wide.py", methods);
  ASSERT_EQ(chunks.size(), 50001u);
  EXPECT_EQ(chunks[0].entity_name, "A");
  EXPECT_EQ(chunks[1].entity_name, "m0");
  EXPECT_EQ(chunks.back().entity_name, "m49999");
  EXPECT_EQ(chunks.back().line_start, 50001);

  std::string consts(60, '\n');
  consts += "const ";
  for (int i = 0; i < 50000; ++i) consts += (i ? ", " : "") + std::string("v") + std::to_string(i) + " = " + std::to_string(i);
  consts += ";\n";
  auto js = chunk_source("javascript", "c.js", consts);
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(js[0].entity_name, "v0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(IngestionChunker, ConcurrentCallsAgree) {
  auto c = golden()["chunks"][0];
  const auto source = c["source"].get<std::string>();
  const auto expected = chunk_source("python", "p.py", source);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (chunk_source("python", "p.py", source) != expected) ++mismatches;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
