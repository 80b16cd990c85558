#include "proxy/server/body_reader.hpp"

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/shared/http_errors.hpp"

namespace proxy::server {
namespace {

std::string too_large_message() { return "Request body exceeds " + std::to_string(MAX_BODY_BYTES) + " bytes"; }

// A Content-Length that reads as a whole number (surrounding blanks and a
// sign allowed); anything else is ignored.
std::optional<long double> declared_length(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long double value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

enum class Encoding { utf8, utf8_bom, utf16_le, utf16_be, utf32_le, utf32_be, utf16_bom, utf32_bom };

Encoding detect_encoding(const std::string& b) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  auto starts = [&](std::string_view prefix) { return b.compare(0, prefix.size(), prefix) == 0; };
  using namespace std::string_view_literals;
  if (starts("\xFF\xFE\x00\x00"sv) || starts("\x00\x00\xFE\xFF"sv)) return Encoding::utf32_bom;
  if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv)) return Encoding::utf16_bom;
  if (starts("\xEF\xBB\xBF"sv)) return Encoding::utf8_bom;
  if (b.size() >= 4) {
    if (!at(0)) return at(1) ? Encoding::utf16_be : Encoding::utf32_be;
    if (!at(1)) return (at(2) || at(3)) ? Encoding::utf16_le : Encoding::utf32_le;
  } else if (b.size() == 2) {
    if (!at(0)) return Encoding::utf16_be;
    if (!at(1)) return Encoding::utf16_le;
  }
  return Encoding::utf8;
}

struct DecodeFailure {
  std::string message;
};

std::string from_utf16(std::string_view b, bool little) {
  if (b.size() % 2) throw DecodeFailure{"'utf-16' codec can't decode: truncated data"};
  std::string out;
  auto unit = [&](std::size_t i) -> char32_t {
    auto lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
    return little ? (char32_t(hi) << 8 | lo) : (char32_t(lo) << 8 | hi);
  };
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= b.size()) throw DecodeFailure{"'utf-16' codec can't decode: unpaired surrogate"};
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) throw DecodeFailure{"'utf-16' codec can't decode: illegal surrogate"};
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw DecodeFailure{"'utf-16' codec can't decode: illegal surrogate"};
    }
    common::append_utf8(out, u);
  }
  return out;
}

std::string from_utf32(std::string_view b, bool little) {
  if (b.size() % 4) throw DecodeFailure{"'utf-32' codec can't decode: truncated data"};
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 4) {
    char32_t u = 0;
    for (int k = 0; k < 4; ++k) {
      auto byte = static_cast<unsigned char>(b[i + (little ? 3 - k : k)]);
      u = (u << 8) | byte;
    }
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
      throw DecodeFailure{"'utf-32' codec can't decode: code point not in range"};
    common::append_utf8(out, u);
  }
  return out;
}

// The body as UTF-8 text: a view of `raw` itself when it is UTF-8 already (a
// large body is not copied), else the converted text kept in `converted`.
std::string_view utf8_text(const std::string& raw, std::string& converted) {
  std::string_view b = raw;
  switch (detect_encoding(raw)) {
    case Encoding::utf8: return b;
    case Encoding::utf8_bom: return b.substr(3);
    case Encoding::utf16_le: converted = from_utf16(b, true); break;
    case Encoding::utf16_be: converted = from_utf16(b, false); break;
    case Encoding::utf32_le: converted = from_utf32(b, true); break;
    case Encoding::utf32_be: converted = from_utf32(b, false); break;
    case Encoding::utf16_bom: converted = from_utf16(b.substr(2), static_cast<unsigned char>(b[0]) == 0xFF); break;
    case Encoding::utf32_bom: converted = from_utf32(b.substr(4), static_cast<unsigned char>(b[0]) == 0xFF); break;
  }
  return converted;
}

// Large bodies hold arrays of this many scalars and more packed (see
// common/json_text.hpp): a 32 MiB array of small numbers is then about 32 MiB
// instead of half a gigabyte.
constexpr std::size_t kPackArraysFrom = 4096;

// The members some road, shim, token count or turn record reads element by
// element (the rest of a body is only copied and written back): they never
// stay packed.
constexpr std::string_view kMembersRead[] = {"model", "messages", "tools", "stream", "system", "contents",
                                             "systemInstruction", "input", "instructions", "prompt",
                                             "quillmere_rung2"};

nlohmann::ordered_json decode(const std::string& raw, bool pack, MessagesRead* read = nullptr) {
  if (raw.empty()) return nlohmann::ordered_json::object();
  // A conversation's earlier messages, read before, are taken over as they
  // were read (kept_messages).
  if (read && detect_encoding(raw) == Encoding::utf8)
    return decode_reusing(raw, [pack](const std::string& rest) { return decode(rest, pack); }, *read);
  nlohmann::ordered_json value;
  try {
    std::string converted;
    // NaN and Infinity are no JSON: no provider accepts them, and a body
    // holding one could neither be forwarded nor be written back as it came.
    common::JsonParseOptions options{.allow_non_finite = false};
    if (pack) options.pack_arrays_from = kPackArraysFrom;
    value = common::parse_json(utf8_text(raw, converted), options);
  } catch (const DecodeFailure& e) {
    throw shared::_openai_http_error(400, "Invalid JSON body: " + e.message);
  } catch (const common::JsonDecodeError& e) {
    // The reader's description may quote the client's bytes: keep it valid UTF-8.
    throw shared::_openai_http_error(400, "Invalid JSON body: " + common::from_u32(common::to_u32(e.what())));
  }
  if (!value.is_object()) throw shared::_openai_http_error(400, "JSON body must be an object");
  if (pack) {
    for (std::string_view key : kMembersRead)
      if (auto it = value.find(std::string(key)); it != value.end()) common::unpack_arrays(*it);
  }
  return value;
}

}  // namespace

nlohmann::ordered_json decode_json_body(const std::string& raw) { return decode(raw, false); }

nlohmann::ordered_json decode_large_json_body(const std::string& raw) { return decode(raw, true); }

namespace {

// Bodies of this size or more are held under the large-body budget, wherever
// they are decoded.
constexpr std::size_t kLargeBody = 1u << 20;


#if defined(__x86_64__)
// count_either over the whole 64-byte blocks of `text`, stopping once more
// than `at_most` are counted; `done` is set to the bytes counted.
__attribute__((target("avx2"))) std::size_t count_either_avx2(std::string_view text, char a, char b,
                                                              std::size_t at_most, std::size_t& done) {
  const __m256i va = _mm256_set1_epi8(a), vb = _mm256_set1_epi8(b), zero = _mm256_setzero_si256();
  const std::size_t whole = text.size() - text.size() % 64;
  std::size_t n = 0, i = 0;
  while (i < whole && n <= at_most) {
    // Each byte lane counts up to 255 matches, then the lanes are summed.
    const std::size_t end = std::min(whole, i + 255 * 64);
    __m256i low = zero, high = zero;
    for (; i < end; i += 64) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i + 32));
      low = _mm256_sub_epi8(low, _mm256_or_si256(_mm256_cmpeq_epi8(v, va), _mm256_cmpeq_epi8(v, vb)));
      high = _mm256_sub_epi8(high, _mm256_or_si256(_mm256_cmpeq_epi8(w, va), _mm256_cmpeq_epi8(w, vb)));
    }
    const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(low, zero), _mm256_sad_epu8(high, zero));
    n += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0)) + static_cast<std::size_t>(_mm256_extract_epi64(sums, 1)) +
         static_cast<std::size_t>(_mm256_extract_epi64(sums, 2)) + static_cast<std::size_t>(_mm256_extract_epi64(sums, 3));
  }
  done = i;
  return n;
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Bytes in `text` equal to `a` or `b`, sixty-four or sixteen at a time where
// the processor allows; once more than `at_most` are found, some count above
// `at_most`.
std::size_t count_either(std::string_view text, char a, char b, std::size_t at_most) {
  std::size_t n = 0, i = 0;
#if defined(__x86_64__)
  if (has_avx2()) {
    n = count_either_avx2(text, a, b, at_most, i);
    if (n > at_most) return n;
    for (; i < text.size(); ++i) n += (text[i] == a) | (text[i] == b);
    return n;
  }
#endif
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), zero = _mm_setzero_si128();
  const std::size_t whole = text.size() - text.size() % 16;
  while (i < whole && n <= at_most) {
    // Each byte lane counts up to 255 matches, then the lanes are summed.
    const std::size_t end = std::min(whole, i + 255 * 16);
    __m128i lanes = zero;
    for (; i < end; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  if (n > at_most) return n;
#endif
  for (; i < text.size(); ++i) n += (text[i] == a) | (text[i] == b);
  return n;
}

}  // namespace

bool decodes_on_loop(std::string_view body) {
  if (body.size() <= common::net::INLINE_DECODE_BYTES) return true;
  if (body.size() > INLINE_TEXT_BODY_BYTES) return false;
  // Every value but the first follows a comma or a colon (strings holding
  // them only make the guess safer).
  const std::size_t most = body.size() / INLINE_BYTES_PER_VALUE;
  return count_either(body, ',', ':', most) <= most;
}

namespace {

common::net::HTTPException too_many_large_bodies() {
  return shared::_openai_http_error(503, "Too many large request bodies at once; retry shortly");
}

using Clock = std::chrono::steady_clock;

// A large body's share grows a MiB at a time while it is read.
constexpr std::size_t kStep = 1u << 20;

// How often a body waiting for room looks again.
constexpr std::chrono::milliseconds kRecheck{20};

// The shares of the bodies held now, process-wide (every serving loop).
class Ledger {
 public:
  struct Entry {
    std::size_t taken = 0;    // what the body may hold: steps while read, its size once read
    std::size_t length = 0;   // the whole of it, held while its bytes keep the pace; 0 once read or behind
    std::size_t arrived = 0;  // what it held when it last asked for more
    Clock::time_point admitted;
  };
  using Handle = std::list<Entry>::iterator;

  static Ledger& instance() {
    static Ledger ledger;
    return ledger;
  }

  // A new entry for `length` still to come (`taken` already held) when it
  // fits beside the others now.
  std::optional<Handle> admit(std::size_t length, std::size_t taken) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const std::size_t held = total(now);
    if (held != 0 && held + std::max(length, taken) > LARGE_BODY_BUDGET) return std::nullopt;
    return entries_.insert(entries_.end(), Entry{.taken = taken, .length = length, .arrived = taken, .admitted = now});
  }

  // Lets `e` hold `total`, in whole steps (capped at `cap`), when that fits;
  // the steps it may now hold, or 0.
  std::size_t grow(Handle e, std::size_t total, std::size_t cap) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const std::size_t others = total_but(e, now);
    const std::size_t want = std::max(total, std::min(cap, (total + kStep - 1) / kStep * kStep));
    if (others != 0 && others + std::max(want, e->length) > LARGE_BODY_BUDGET) return 0;
    e->taken = std::max(e->taken, want);
    e->arrived = total;
    return e->taken;
  }

  // The body is read whole: it holds `size` from now on.
  void settle(Handle e, std::size_t size) {
    std::lock_guard lock(mutex_);
    e->taken = size;
    e->length = 0;
  }

  void drop(Handle e) {
    std::lock_guard lock(mutex_);
    entries_.erase(e);
  }

 private:
  // Whether `e`'s bytes came at the pace that brings its whole length in
  // time: none needed within the grace, then its length over the fill time.
  static bool keeps_pace(const Entry& e, Clock::time_point now) {
    const auto late = now - e.admitted - LARGE_BODY_GRACE;
    if (late <= Clock::duration::zero()) return true;
    const double due = static_cast<double>(e.length) * std::chrono::duration<double>(late).count() /
                       std::chrono::duration<double>(LARGE_BODY_FILL).count();
    return static_cast<double>(e.arrived) >= due;
  }

  // What `e` is charged now; a body that fell behind holds its length no
  // more, also if it catches up later (others may have taken the room).
  static std::size_t charge(Entry& e, Clock::time_point now) {
    if (e.length != 0 && !keeps_pace(e, now)) e.length = 0;
    return std::max(e.taken, e.length);
  }

  std::size_t total(Clock::time_point now) {
    std::size_t sum = 0;
    for (Entry& e : entries_) sum += charge(e, now);
    return sum;
  }

  std::size_t total_but(Handle skip, Clock::time_point now) {
    std::size_t sum = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it != skip) sum += charge(*it, now);
    charge(*skip, now);
    return sum;
  }

  std::mutex mutex_;
  std::list<Entry> entries_;
};

// One body's share; given back when destroyed (with the request's answer).
class Share {
 public:
  explicit Share(Ledger::Handle entry) : entry_(entry) {}
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() { Ledger::instance().drop(entry_); }

  // A share for a body of `length` (`taken` of it held already), once it
  // fits, waiting LARGE_BODY_WAIT at most; null when it did not fit in that
  // time.
  static common::net::Task<std::shared_ptr<Share>> admit(std::size_t length, std::size_t taken) {
    const auto give_up = Clock::now() + LARGE_BODY_WAIT;
    for (;;) {
      if (auto entry = Ledger::instance().admit(length, taken)) co_return std::make_shared<Share>(*entry);
      if (Clock::now() >= give_up) co_return nullptr;
      co_await common::net::sleep_for(kRecheck);
    }
  }

  // What the body may hold once it holds `total` (see BodyAllowance),
  // waiting LARGE_BODY_WAIT at most for room; 0 when none came.
  common::net::Task<std::size_t> grow(std::size_t total, std::size_t cap) {
    const auto give_up = Clock::now() + LARGE_BODY_WAIT;
    for (;;) {
      if (const std::size_t granted = Ledger::instance().grow(entry_, total, cap)) co_return granted;
      if (Clock::now() >= give_up) co_return 0;
      co_await common::net::sleep_for(kRecheck);
    }
  }

  void settle(std::size_t size) { Ledger::instance().settle(entry_, size); }

 private:
  Ledger::Handle entry_;
};

}  // namespace

common::net::Task<std::shared_ptr<void>> take_large_body_budget(std::size_t bytes) {
  auto share = co_await Share::admit(0, bytes);
  if (!share) throw too_many_large_bodies();
  co_return share;
}

namespace {

// The body's bytes, read under the cap (refusals as `_read_json_body`) and
// under the large-body budget: a body announced at 1 MiB or more is read
// only once it is admitted (bodies waiting their turn are not held
// meanwhile), one without a length is admitted when it reaches 1 MiB; both
// take their share as they arrive. The share stays with the request.
common::net::Task<std::string> read_capped(common::net::Request& request) {
  std::shared_ptr<Share> share;
  std::size_t length = MAX_BODY_BYTES;  // what a body without a length may still bring
  bool announced = false;
  if (auto header = request.headers.get("content-length")) {
    auto declared = declared_length(*header);
    if (declared && *declared > static_cast<long double>(MAX_BODY_BYTES))
      throw shared::_openai_http_error(413, too_large_message());
    if (declared && *declared >= 0) {
      announced = true;
      length = static_cast<std::size_t>(*declared);
    }
    if (announced && length >= kLargeBody) {
      share = co_await Share::admit(length, 0);
      if (!share) {
        // Refused unread: a read with no room refuses the body, so the
        // connection ends after the answer, draining what the client still
        // sends, and the client reads the refusal rather than a reset.
        co_await request.read_body(0);
        throw too_many_large_bodies();
      }
      request.held = share;
    }
  }
  // A body announced below 1 MiB stays below it (the parser holds it to
  // its length): it needs no share.
  common::net::BodyAllowance allowance;
  if (!announced || share) {
    allowance = [&request, &share, length](std::size_t total) -> common::net::Task<std::size_t> {
      if (!share) {
        if (total < kLargeBody) co_return kLargeBody - 1;
        share = co_await Share::admit(length, total);
        if (!share) co_return 0;
        request.held = share;
      }
      co_return co_await share->grow(total, length);
    };
  }
  auto read = co_await request.read_body(MAX_BODY_BYTES, allowance);
  if (read.status == common::net::BodyRead::Status::too_large) throw shared::_openai_http_error(413, too_large_message());
  if (read.status == common::net::BodyRead::Status::refused) throw too_many_large_bodies();
  if (read.status == common::net::BodyRead::Status::failed)
    throw shared::_openai_http_error(400, "Failed to read body: " + read.error);
  if (share) share->settle(read.body.size());
  co_return std::move(read.body);
}

// The value of `raw`, a body its callers do not decode themselves: one of
// 1 MiB or more once it holds its share of the large-body budget, decoded
// here when `on_loop` (decodes_on_loop said so), else on the worker pool;
// with `keep` false a large body's bytes decoded on the pool are given back
// as soon as they are read.
common::net::Task<nlohmann::ordered_json> decode_read(common::net::Request& request, std::string& raw, bool keep,
                                                      bool on_loop, MessagesRead* read = nullptr) {
  if (raw.size() < kLargeBody) {
    std::optional<nlohmann::ordered_json> value;
    co_await common::net::offload([&] { value.emplace(decode(raw, false, read)); });
    co_return std::move(*value);
  }
  if (!request.held) request.held = co_await take_large_body_budget(raw.size());
  if (on_loop) co_return decode(raw, true, read);
  std::optional<nlohmann::ordered_json> value;
  co_await common::net::offload([&] {
    value.emplace(decode(raw, true, read));
    if (!keep) std::string().swap(raw);  // not needed any more: give its memory back now
  });
  co_return std::move(*value);
}

}  // namespace

common::net::Task<nlohmann::ordered_json> _read_json_body(common::net::Request& request) {
  std::string raw = co_await read_capped(request);
  // A small body is decoded here, without a frame for decode_read.
  const bool on_loop = decodes_on_loop(raw);
  if (on_loop && raw.size() < kLargeBody) co_return decode_json_body(raw);
  co_return co_await decode_read(request, raw, false, on_loop);
}

common::net::Task<JsonBody> read_json_body_and_text(common::net::Request& request) {
  JsonBody body;
  body.text = co_await read_capped(request);
  const bool on_loop = decodes_on_loop(body.text);
  if (on_loop && body.text.size() < kLargeBody) body.value = decode(body.text, false, &body.messages_read);
  else body.value = co_await decode_read(request, body.text, true, on_loop, &body.messages_read);
  if (detect_encoding(body.text) != Encoding::utf8) body.text.clear();
  co_return body;
}

}  // namespace proxy::server
