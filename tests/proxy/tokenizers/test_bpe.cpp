// The BPE engine against the reference tokenizer (golden counts made by
// tokenizer_corpus/generate_golden.js with js-tiktoken), its pre-tokenisers
// against the published patterns run by PCRE2, and the table checks.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/regex.hpp"
#include "common/resources.hpp"
#include "proxy/tokenizers/bpe.hpp"
#include "support/test_env.hpp"

namespace tk = proxy::tokenizers;

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string fnv1a_of_ids(const std::vector<std::uint32_t>& ids) {
  std::uint32_t h = 0x811c9dc5u;
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(ids[i]);
  }
  for (unsigned char c : text) h = (h ^ c) * 0x01000193u;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

std::filesystem::path table_path(const std::string& name) {
  auto p = common::find_resource("tiktoken/encoders/" + name + ".json");
  if (!p) throw std::runtime_error("table missing: " + name);
  return *p;
}

// Beside this source file, wherever the tests run from.
std::filesystem::path golden_path() {
  return std::filesystem::path(__FILE__).parent_path() / "tokenizer_corpus" / "golden.json";
}

}  // namespace

TEST(BpeGolden, CountsAndIdsEqualTheReferenceOnTheWholeCorpus) {
  const auto golden = nlohmann::json::parse(testsupport::read_file(golden_path()));
  const auto& cases = golden.at("cases");
  ASSERT_GE(cases.size(), 500u);
  const tk::Encoding& cl = tk::get_encoding("cl100k_base");
  const tk::Encoding& o2 = tk::get_encoding("o200k_base");
  int failures = 0;
  for (const auto& c : cases) {
    const std::string text = c.contains("text") ? c["text"].get<std::string>() : from_hex(c["hex"]);
    for (const auto& [enc, key] : {std::pair{&cl, "cl100k"}, std::pair{&o2, "o200k"}}) {
      const auto ids = enc->encode_ordinary(text);
      const auto count = enc->count(text);
      const auto want = c[key].get<std::size_t>();
      if (count != want || ids.size() != want || fnv1a_of_ids(ids) != c[std::string(key) + "_fnv"]) {
        if (++failures <= 20)
          ADD_FAILURE() << c["id"] << " " << key << ": count " << count << " ids " << ids.size()
                        << " want " << want;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(BpeGolden, KnownTokenIds) {
  const tk::Encoding& cl = tk::get_encoding("cl100k_base");
  EXPECT_EQ(cl.encode_ordinary("hello world"), (std::vector<std::uint32_t>{15339, 1917}));
  // Special-token text is ordinary text: "<|endoftext|>" is several tokens.
  EXPECT_EQ(cl.encode_ordinary("<|endoftext|>"), (std::vector<std::uint32_t>{27, 91, 8862, 728, 428, 91, 29}));
  EXPECT_EQ(cl.count(""), 0u);
  EXPECT_EQ(tk::get_encoding("o200k_base").count("hello world"), 2u);
}

// The hand-written pre-tokenisers must cut exactly where the encodings'
// patterns do. PCRE2's \s also matches U+180E, which the reference's does not,
// so that character is left out of the pool.
TEST(BpeSplit, PiecesEqualThePublishedPatternOnRandomTextAndCountsAgree) {
  const std::vector<std::string> pool = {
      "a", "b", "Z", "Q", "ab", "The", "HTTP", "camelCase", "ß", "é", "É", "ǅ", "ʰ", "ー", "中", "あ", "한", "Ω", "ω",
      "1", "7", "42", "123", "٣", "Ⅻ", "½", "²", " ", " ", "  ", "    ", "\t", "\n", "\n", "\r\n", "\r",
      "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xC2\x85", "\v", "\f", "'", "'", "'s", "'t", "'re", "'ve",
      "'m", "'ll", "'d", "'S", "'LL", "'RE", "'ſ", "ſ", ".", ",", ";", "(", ")", "{", "/", "//", "\\", "-", "_",
      "=", "!", "?", "#", "\"", "\xCC\x81", "\xCC\x88", "\xE2\x83\x9D", "\xE0\xA4\xBF", "\xE0\xB8\xB1",
      "😀", "👍🏽", "€", "→", "\xEF\xBF\xBD", "\xE2\x80\x8B", "\xC2\xAD", "\xEF\xBB\xBF",
      // long pieces that share their first bytes (the piece cache keys on them)
      "configuration", "configurations", "configurationZ", "zzzzzzzzzzzzzzzzzzzzzzzzzzz", "zzzzzzzzzzzzzzzzzzzzzzy"};
  std::mt19937 rng(12345);
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    const tk::Encoding& enc = tk::get_encoding(name);
    const auto doc = nlohmann::json::parse(testsupport::read_file(table_path(name)));
    const std::string pattern = doc["pat_str"];
    const common::Regex re(pattern);
    int mismatches = 0;
    for (int round = 0; round < 20000 && mismatches < 5; ++round) {
      std::string text;
      const int atoms = 1 + static_cast<int>(rng() % 40);
      for (int k = 0; k < atoms; ++k) text += pool[rng() % pool.size()];
      std::vector<std::string> want;
      std::size_t covered = 0;
      for (const auto& m : re.find_all(text)) {
        ASSERT_EQ(m.start(), covered) << "the pattern skipped text";
        want.emplace_back(m.str());
        covered = m.end();
      }
      ASSERT_EQ(covered, text.size());
      // count() caches pieces per thread; encode_ordinary() does not.
      ASSERT_EQ(enc.count(text), enc.encode_ordinary(text).size()) << nlohmann::json(text).dump();
      if (enc.split(text) != want) {
        ++mismatches;
        ADD_FAILURE() << name << " splits differently: " << nlohmann::json(text).dump();
      }
    }
  }
}

TEST(BpeUtf8, InvalidBytesReadAsReplacementCharacters) {
  const tk::Encoding& cl = tk::get_encoding("cl100k_base");
  struct Case {
    std::string bytes, as_text;
  } cases[] = {
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82" "a", "\xEF\xBF\xBD" "a"},                            // truncated sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},        // encoded surrogate: three
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cl.encode_ordinary(c.bytes), cl.encode_ordinary(c.as_text));
    EXPECT_EQ(tk::code_point_count(c.bytes), tk::code_point_count(c.as_text));
  }
  EXPECT_EQ(tk::code_point_count("a😀é"), 3u);
}

TEST(BpeTables, TamperedOrMissingTablesAreRefused) {
  testsupport::TempDir dir;
  std::string raw = testsupport::read_file(table_path("cl100k_base"));
  raw[raw.size() / 2] = raw[raw.size() / 2] == 'A' ? 'B' : 'A';
  std::ofstream(dir.path() / "cl100k_base.json", std::ios::binary) << raw;

  tk::EncodingRegistry tampered([&](std::string_view name) -> std::optional<std::filesystem::path> {
    return dir.path() / (std::string(name) + ".json");
  });
  EXPECT_THROW(tampered.get("cl100k_base"), tk::TokenizerError);
  EXPECT_THROW(tampered.get("o200k_base"), tk::TokenizerError);  // file absent
  EXPECT_THROW(tampered.get("p50k_base"), tk::TokenizerError);   // unknown encoding

  // Without a checksum the same bytes load; the check is what refuses them.
  EXPECT_NO_THROW(tk::Encoding::load("cl100k_base", dir.path() / "cl100k_base.json", ""));
  // A table under the wrong name fails the other name's checksum.
  EXPECT_THROW(tk::Encoding::load("o200k_base", table_path("cl100k_base"),
                                  "df53e1a5f146e33a1b144d12ad9d685ee1b54dbc8b0950791ed45c933b119dc1"),
               tk::TokenizerError);
}

TEST(BpeTables, EachEncodingIsLoadedOncePerRegistry) {
  tk::EncodingRegistry registry;
  std::vector<const tk::Encoding*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = &registry.get(i % 2 ? "o200k_base" : "cl100k_base"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const tk::Encoding*>(seen.begin(), seen.end()).size(), 2u);
  EXPECT_EQ(&registry.get("cl100k_base"), seen[0]);
}

// A quiet process drops every thread's piece cache, possibly while some
// thread is counting: each count stays exact, whether it ran with its cache,
// found it being dropped, or filled a new one after a drop.
TEST(BpePieceCaches, CountsStayExactWhileTheCachesAreDropped) {
  const auto golden = nlohmann::json::parse(testsupport::read_file(golden_path()));
  std::vector<std::pair<std::string, std::size_t>> cases;
  for (const auto& c : golden.at("cases"))
    if (c.contains("text")) cases.emplace_back(c["text"].get<std::string>(), c["o200k"].get<std::size_t>());
  ASSERT_FALSE(cases.empty());
  const tk::Encoding& o2 = tk::get_encoding("o200k_base");
  std::atomic<bool> counting{true};
  std::atomic<int> wrong{0};
  std::atomic<long> drops{0};
  std::thread dropper([&] {
    while (counting.load()) {
      tk::release_piece_caches();
      ++drops;
    }
  });
  std::vector<std::thread> counters;
  for (int t = 0; t < 4; ++t)
    counters.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (const auto& [text, want] : cases)
          if (o2.count(text) != want) ++wrong;
    });
  for (auto& t : counters) t.join();
  counting = false;
  dropper.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(drops.load(), 1);
  // And once nothing counts, a drop leaves the counts as they were.
  tk::release_piece_caches();
  for (const auto& [text, want] : cases) EXPECT_EQ(o2.count(text), want);
}
