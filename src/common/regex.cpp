// Wraps PCRE2 for UTF-8 text, with matches reported as byte offsets into the subject. The
// single-match calls go through Regex::run, which picks one of three compiled forms of the pattern
// and copies the offsets into a RegexMatch. Finding all matches, replacing and splitting share
// for_each_match, which calls run repeatedly and handles empty matches. Compiled code is kept per
// Regex, while the match context is kept per thread. The width macro has to come before pcre2.h,
// which uses it to choose its function names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.hpp"

#include "common/pytext.hpp"

#include <pcre2.h>

#include <mutex>

namespace common {

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buf));
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

// UTF makes PCRE2 read code points instead of bytes, and UCP gives \d, \w and \b their Unicode
// meaning. The explicit size lets a pattern contain NUL bytes.
CodePtr compile(const std::string& pattern, std::uint32_t options) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options | PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
  if (code == nullptr) {
    throw RegexError("bad pattern at offset " + std::to_string(offset) + ": " + pcre2_message(err));
  }
  // Without JIT the interpreter still works; only speed differs.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return CodePtr(code);
}

// Per-thread match context with a JIT stack large enough for long subjects.
pcre2_match_context* thread_match_context() {
  // A JIT stack must not be used by two matches at once, so each thread owns one, freed when the
  // thread ends. It starts at 64 KiB and can grow to 8 MiB.
  struct Ctx {
    pcre2_match_context* mc = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    Ctx() { pcre2_jit_stack_assign(mc, nullptr, stack); }
    ~Ctx() {
      pcre2_jit_stack_free(stack);
      pcre2_match_context_free(mc);
    }
  };
  thread_local Ctx ctx;
  return ctx.mc;
}

}  // namespace

bool RegexMatch::has(std::size_t group) const {
  // Group g occupies slots 2g and 2g+1, so the bound also rejects group numbers the pattern does
  // not have.
  return 2 * group + 1 < ov_.size() && ov_[2 * group] != PCRE2_UNSET;
}

// Gives an empty view both for a group that took no part and for one that matched nothing; has()
// tells them apart.
std::string_view RegexMatch::str(std::size_t group) const {
  if (!has(group)) return {};
  return subject_.substr(ov_[2 * group], ov_[2 * group + 1] - ov_[2 * group]);
}

// Lives on the heap because a once_flag cannot be moved, while a Regex can.
struct Regex::Impl {
  std::string pattern;
  std::uint32_t options = 0;
  CodePtr code;
  // Anchored variants are compiled on first use (JIT does not honour
  // match-time anchoring, compile-time anchoring it does).
  mutable std::once_flag start_once, full_once;
  mutable CodePtr start_code, full_code;
};

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options o) : impl_(std::make_unique<Impl>()) {
  impl_->pattern.assign(pattern);
  if (o.caseless) impl_->options |= PCRE2_CASELESS;
  if (o.multiline) impl_->options |= PCRE2_MULTILINE;
  if (o.dotall) impl_->options |= PCRE2_DOTALL;
  if (o.extended) impl_->options |= PCRE2_EXTENDED;
  if (!valid_utf8(pattern)) throw RegexError("pattern is not valid UTF-8");
  impl_->code = compile(impl_->pattern, impl_->options);
}

// Defaulted here, where Impl is a complete type, as destroying it requires. A moved-from Regex has
// no Impl left, so it may only be destroyed or assigned to.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const { return impl_->pattern; }

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t from, Anchor anchor,
                                     bool checked_utf, std::uint32_t extra_flags) const {
  // The match below runs with PCRE2_NO_UTF_CHECK, under which ill-formed text is undefined
  // behaviour. Pass checked_utf only after validating the same subject; `from` must also be the
  // start of a character.
  if (!checked_utf && !valid_utf8(subject)) throw RegexError("subject is not valid UTF-8");
  // from == size() is still tried, since a pattern may match empty at the end.
  if (from > subject.size()) return std::nullopt;
  const pcre2_code* code = impl_->code.get();
  if (anchor == Anchor::Start) {
    // Makes first use from several threads compile once. If compile throws, the flag stays unset
    // and the next call tries again.
    std::call_once(impl_->start_once, [&] {
      impl_->start_code = compile(impl_->pattern, impl_->options | PCRE2_ANCHORED);
    });
    code = impl_->start_code.get();
  } else if (anchor == Anchor::Full) {
    std::call_once(impl_->full_once, [&] {
      impl_->full_code =
          compile(impl_->pattern, impl_->options | PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    });
    code = impl_->full_code.get();
  }
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (md == nullptr) throw RegexError("out of memory");
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                             PCRE2_NO_UTF_CHECK | extra_flags, md, thread_match_context());
  if (rc < 0) {
    pcre2_match_data_free(md);
    // Only a plain mismatch is nullopt; other codes, such as an exceeded match limit, throw.
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    throw RegexError("match failed: " + pcre2_message(rc));
  }
  const std::uint32_t pairs = pcre2_get_ovector_count(md);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  // The offsets belong to md, so they are copied before it is freed. A pattern with two groups
  // gives three pairs, six offsets.
  std::vector<std::size_t> offsets(ov, ov + 2 * pairs);
  pcre2_match_data_free(md);
  return RegexMatch(subject, std::move(offsets));
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t from) const {
  return run(subject, from, Anchor::None, false);
}

std::optional<RegexMatch> Regex::match(std::string_view subject, std::size_t from) const {
  return run(subject, from, Anchor::Start, false);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
  return run(subject, 0, Anchor::Full, false);
}

// Validates the subject once, so the repeated runs can skip it. A count of 0 means no limit. After
// an empty match, the same position is retried for a non-empty one: "|a" on "a" yields "" at 0,
// "a" at 0 to 1, then "" at 1.
template <class Emit>
void Regex::for_each_match(std::string_view subject, std::size_t count, Emit emit) const {
  if (!valid_utf8(subject)) throw RegexError("subject is not valid UTF-8");
  std::size_t start = 0;
  std::size_t found = 0;
  bool after_empty = false;
  while (start <= subject.size() && (count == 0 || found < count)) {
    std::optional<RegexMatch> m =
        after_empty ? run(subject, start, Anchor::Start, true, PCRE2_NOTEMPTY_ATSTART)
                    : run(subject, start, Anchor::None, true);
    if (!m) {
      // A failed unanchored search means the rest holds no match. At the end of the subject there
      // is no character left to step over.
      if (!after_empty || start >= subject.size()) break;
      // No non-empty match where the empty one was: move one character on.
      std::size_t len;
      decode_at(subject, start, len);
      start += len;
      after_empty = false;
      continue;
    }
    ++found;
    emit(*m);
    after_empty = m->end() == m->start();
    start = m->end();
  }
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  for_each_match(subject, 0, [&](const RegexMatch& m) { out.push_back(m); });
  return out;
}

// Copies the gap before each match, then the result of fn as it stands, and finally the tail,
// which includes matches beyond count.
std::string Regex::replace_with(std::string_view subject,
                                const std::function<std::string(const RegexMatch&)>& fn,
                                std::size_t count) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for_each_match(subject, count, [&](const RegexMatch& m) {
    out.append(subject.substr(last, m.start() - last));
    out += fn(m);
    last = m.end();
  });
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_literal(std::string_view subject, std::string_view replacement,
                                   std::size_t count) const {
  return replace_with(subject, [&](const RegexMatch&) { return std::string(replacement); }, count);
}

// N matches give N + 1 pieces, empty ones included: "," on "a,,b" gives "a", "", "b". Captured
// groups are not added, and empty matches split too, so an empty pattern on "ab" gives "", "a",
// "b", "".
std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  for_each_match(subject, 0, [&](const RegexMatch& m) {
    out.emplace_back(subject.substr(last, m.start() - last));
    last = m.end();
  });
  out.emplace_back(subject.substr(last));
  return out;
}

std::size_t Regex::group_index(std::string_view name) const {
  // PCRE2 expects a NUL-terminated name, which a string_view does not promise.
  const std::string n(name);
  const int idx = pcre2_substring_number_from_name(impl_->code.get(),
                                                   reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (idx < 0) throw RegexError("no group named " + n);
  return static_cast<std::size_t>(idx);
}

// Works on the text alone, so a "\s" inside a bracketed class is replaced as well. Escapes are
// consumed in pairs: in \\s the two backslashes are copied together and the s stays a plain
// letter.
std::string with_py_space(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        out += PY_SPACE;
      } else {
        out += pattern.substr(i, 2);
      }
      ++i;  // an escaped backslash never starts a "\s"
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Letters and digits must stay bare, because a backslash would give many of them a special
    // meaning, as in \d. Bytes from 0x80 up are parts of multi-byte characters, which a backslash
    // would break apart. "a.b" becomes "a\.b".
    const bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z') || c == '_';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace common
