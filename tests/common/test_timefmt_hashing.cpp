#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/hashing.hpp"
#include "common/timefmt.hpp"
#include "golden_file.hpp"

using common::UtcTime;
using std::chrono::microseconds;

TEST(TimeFmt, FormatsMatchOracle) {
  for (const auto& c : commontest::golden()["times"]) {
    const UtcTime t{microseconds(c["micros"].get<std::int64_t>())};
    EXPECT_EQ(common::iso_utc_offset(t), c["offset"].get<std::string>());
    EXPECT_EQ(common::iso_utc_z(t), c["z"].get<std::string>());
    EXPECT_EQ(common::iso_naive(t), c["naive"].get<std::string>());
    EXPECT_EQ(common::iso_utc_offset(t, common::TimeSpec::Seconds), c["seconds"].get<std::string>());
    EXPECT_EQ(common::iso_utc_offset(t, common::TimeSpec::Milliseconds), c["millis"].get<std::string>());
    EXPECT_EQ(common::sqlite_utc(t), c["sqlite"].get<std::string>());
  }
}

TEST(TimeFmt, ParsingConvertsToUtcLikeOracle) {
  for (const auto& c : commontest::golden()["iso_parse"]) {
    const std::string text = c["text"];
    const auto got = common::parse_iso8601(text);
    if (c["expect"].is_null()) {
      EXPECT_FALSE(got.has_value()) << text;
    } else {
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(common::iso_utc_z(*got, common::TimeSpec::Microseconds), c["expect"].get<std::string>())
          << text;
    }
  }
}

TEST(TimeFmt, NaiveTextCanBeRefused) {
  EXPECT_FALSE(common::parse_iso8601("2024-05-01T12:00:00", false).has_value());
  EXPECT_TRUE(common::parse_iso8601("2024-05-01T12:00:00Z", false).has_value());
}

TEST(TimeFmt, ParsedTimesCompareInUtcNotAsText) {
  const auto a = common::parse_iso8601("2024-05-01T12:00:00+02:00");
  const auto b = common::parse_iso8601("2024-05-01T11:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);  // textually "12" > "11", but 10:00Z is earlier
}

TEST(TimeFmt, FixedClockIsInjectable) {
  common::FixedClock clock(UtcTime{microseconds(1714564800LL * 1000000)});
  const common::Clock& c = clock;
  EXPECT_EQ(common::iso_utc_z(c.now()), "2024-05-01T12:00:00Z");
  clock.advance(microseconds(1500));
  EXPECT_EQ(common::iso_utc_z(c.now()), "2024-05-01T12:00:00.001500Z");
  const auto before = common::system_clock().now();
  EXPECT_GT(before.time_since_epoch().count(), 1700000000LL * 1000000);
}

TEST(Hashing, DigestsMatchOracle) {
  for (const auto& c : commontest::golden()["hash"]) {
    const std::string text = c["text"];
    EXPECT_EQ(common::sha256_hex(text), c["sha256"].get<std::string>());
    EXPECT_EQ(common::sha1_hex(text), c["sha1"].get<std::string>());
    EXPECT_EQ(common::md5_hex(text), c["md5"].get<std::string>());
    common::Hasher h;
    for (char ch : text) h.update(std::string_view(&ch, 1));
    EXPECT_EQ(h.hex_digest(), c["sha256"].get<std::string>());
    EXPECT_THROW(h.update("x"), std::logic_error);
  }
}

TEST(Hashing, HmacMatchesOracle) {
  for (const auto& c : commontest::golden()["hmac"]) {
    EXPECT_EQ(common::hmac_sha256_hex(c["key"].get<std::string>(), c["data"].get<std::string>()),
              c["expect"].get<std::string>());
  }
  EXPECT_EQ(common::hmac_sha256_raw("k", "d").size(), 32u);
}

// Day numbers against the scripting world's date arithmetic
// ((date(y, m, d) - date(1970, 1, 1)).days); dates that do not exist have none.
// Every single-bit change of a text, at every length around the block and
// tail boundaries, and every length of one text, give a hash of its own;
// equal texts give equal hashes.
TEST(Hashing, FastHashSeesEveryBitAndTheLength) {
  std::string base;
  for (int i = 0; i < 300; ++i) base.push_back(static_cast<char>('a' + (i * 7) % 26));
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::size_t made = 0;
  const auto add = [&](std::string_view text) {
    const common::Hash128 h = common::fast_hash128(text);
    EXPECT_EQ(h, common::fast_hash128(std::string(text)));
    seen.emplace(h.low, h.high);
    ++made;
  };
  for (std::size_t length : {0, 1, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 255, 256, 300}) {
    const std::string text = base.substr(0, length);
    add(text);
    for (std::size_t at = 0; at < length; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string flipped = text;
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
        add(flipped);
      }
    }
  }
  // Zero bytes added at the end change the hash too.
  for (std::size_t zeros = 1; zeros <= 40; ++zeros) add(std::string(zeros, '\0'));
  EXPECT_EQ(seen.size(), made);
}

// The vector way and the plain way give the same value at every length
// around the block boundaries and at every alignment, whatever the key, so
// a process on any processor keys its caches alike.
TEST(Hashing, FastHashVectorAndPlainAgree) {
  std::string base;
  for (int i = 0; i < 1200; ++i) base.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  for (std::uint64_t key : {std::uint64_t{0}, std::uint64_t{0x0123456789ABCDEFULL}, ~std::uint64_t{0}}) {
    for (std::size_t offset : {0, 1, 5}) {
      for (std::size_t length = 0; length + offset <= base.size(); length += (length < 300 ? 1 : 37)) {
        const std::string_view text = std::string_view(base).substr(offset, length);
        EXPECT_EQ(common::fast_hash128(text, key), common::detail::fast_hash128_plain(text, key))
            << "length " << length << " offset " << offset;
      }
    }
  }
}

// One aligned word changed anywhere in a long text (many blocks) changes the
// value, and so does the same text under another key.
TEST(Hashing, FastHashSeesOneWordInLongTexts) {
  std::string text(4096 + 13, 'x');
  const common::Hash128 original = common::fast_hash128(text, 7);
  EXPECT_NE(original, common::fast_hash128(text, 8));
  for (std::size_t at = 0; at + 8 <= text.size(); at += 8) {
    std::string changed = text;
    changed[at + (at / 8) % 8] = 'y';
    EXPECT_NE(common::fast_hash128(changed, 7), original) << at;
  }
}

TEST(CivilDayNumber, MatchesDateArithmeticAndRefusesImpossibleDates) {
  struct Case {
    std::int64_t y, m, d;
    std::optional<std::int64_t> days;
  } cases[] = {
      {1970, 1, 1, 0},          {1969, 12, 31, -1},      {2000, 3, 1, 11017},
      {2024, 2, 29, 19782},     {1, 1, 1, -719162},      {9999, 12, 31, 2932896},
      {2023, 2, 29, std::nullopt}, {1900, 2, 29, std::nullopt}, {2024, 4, 31, std::nullopt},
      {2024, 13, 1, std::nullopt}, {2024, 0, 1, std::nullopt},  {2024, 1, 0, std::nullopt},
      {0, 1, 1, std::nullopt},     {-5, 1, 1, std::nullopt},    {40000, 1, 1, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::civil_day_number(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
}
