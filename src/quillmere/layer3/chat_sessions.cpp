#include "quillmere/layer3/chat_sessions.hpp"

#include <array>
#include <random>
#include <stdexcept>

namespace quillmere::layer3 {

std::string new_id(std::string_view prefix) {
  // Operating-system entropy, as a version-4 UUID is made from.
  thread_local std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out += '_';
  for (int i = 0; i < 16; ++i) {
    out += i == 12 ? '4' : kHex[rd() & 0xf];
  }
  return out;
}

bool is_valid_external_session_id(std::string_view value) {
  if (value.empty() || value.size() > 256) return false;
  for (char c : value) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string upsert_chat_session(Connection& conn, std::string_view provider_id,
                                std::string_view external_session_id, bool increment_turn_count) {
  conn.execute(
      "INSERT INTO chat_sessions (id, provider_id, external_session_id, turn_count) VALUES (?, ?, ?, 0)"
      " ON CONFLICT(provider_id, external_session_id) DO NOTHING",
      {new_id("cs"), provider_id, external_session_id});
  if (increment_turn_count) {
    conn.execute(
        "UPDATE chat_sessions SET last_seen = datetime('now'), turn_count = turn_count + 1"
        " WHERE provider_id = ? AND external_session_id = ?",
        {provider_id, external_session_id});
  } else {
    conn.execute("UPDATE chat_sessions SET last_seen = datetime('now') WHERE provider_id = ? AND external_session_id = ?",
                 {provider_id, external_session_id});
  }
  auto id = conn.scalar("SELECT id FROM chat_sessions WHERE provider_id = ? AND external_session_id = ?",
                        {provider_id, external_session_id});
  conn.commit();
  return id->as_text();
}

void enqueue_for_embedding(Connection& conn, std::int64_t timeline_id) {
  conn.execute("INSERT INTO embedding_queue (timeline_id) VALUES (?) ON CONFLICT(timeline_id) DO NOTHING",
               {timeline_id});
  conn.commit();
}

namespace {

class IsoParser {
 public:
  explicit IsoParser(std::string_view s) : s_(s) {}

  UtcTime parse() {
    int year = digits(4);
    expect('-');
    int month = digits(2);
    expect('-');
    int day = digits(2);
    std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) fail();
    std::chrono::microseconds tod{0};
    std::chrono::microseconds offset{0};
    if (!at_end()) {
      char sep = s_[pos_++];
      if (sep != 'T' && sep != ' ') fail();
      tod = time_of_day();
      if (!at_end()) offset = utc_offset();
    }
    if (!at_end()) fail();
    return UtcTime(std::chrono::sys_days(ymd).time_since_epoch()) + tod - offset;
  }

 private:
  [[noreturn]] void fail() const { throw std::invalid_argument("Invalid isoformat string: '" + std::string(s_) + "'"); }
  bool at_end() const { return pos_ >= s_.size(); }
  bool peek(char c) const { return !at_end() && s_[pos_] == c; }
  void expect(char c) {
    if (!peek(c)) fail();
    ++pos_;
  }
  int digits(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end() || s_[pos_] < '0' || s_[pos_] > '9') fail();
      v = v * 10 + (s_[pos_++] - '0');
    }
    return v;
  }

  // HH[:MM[:SS[.f...]]]
  std::chrono::microseconds time_of_day() {
    int h = digits(2), m = 0, sec = 0;
    std::int64_t micros = 0;
    if (peek(':')) {
      ++pos_;
      m = digits(2);
      if (peek(':')) {
        ++pos_;
        sec = digits(2);
        if (peek('.') || peek(',')) {
          ++pos_;
          int n = 0;
          while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            if (n < 6) micros = micros * 10 + (s_[pos_] - '0');
            ++n;
            ++pos_;
          }
          if (n == 0) fail();
          for (int i = n; i < 6; ++i) micros *= 10;
        }
      }
    }
    if (h > 23 || m > 59 || sec > 59) fail();
    return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec) +
           std::chrono::microseconds(micros);
  }

  // Z | +HH | +HHMM | +HH:MM[:SS]
  std::chrono::microseconds utc_offset() {
    if (peek('Z')) {
      ++pos_;
      return std::chrono::microseconds(0);
    }
    int sign = 0;
    if (peek('+')) sign = 1;
    if (peek('-')) sign = -1;
    if (sign == 0) fail();
    ++pos_;
    int h = digits(2), m = 0, sec = 0;
    if (peek(':')) {
      ++pos_;
      m = digits(2);
      if (peek(':')) {
        ++pos_;
        sec = digits(2);
      }
    } else if (!at_end()) {
      m = digits(2);
    }
    if (h > 23 || m > 59 || sec > 59) fail();
    return sign * std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::hours(h) +
                                                                         std::chrono::minutes(m) +
                                                                         std::chrono::seconds(sec));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

UtcTime parse_recorded_at(std::string_view s) { return IsoParser(s).parse(); }

}  // namespace quillmere::layer3
