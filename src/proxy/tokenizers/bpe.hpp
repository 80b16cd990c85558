// Byte-level BPE tokenizer for the published "cl100k_base" and "o200k_base"
// encodings: the tokenizer facility behind the exact token counter.
//
// The rank tables are the JSON files that the install script fetches
// ("tiktoken/encoders/<name>.json", found with common::find_resource). Each
// file is checked against the SHA-256 recorded in bpe.cpp before it is used;
// a table that does not match is refused. The pre-tokenisation of each
// encoding is a hand-written scanner equivalent to the encoding's published
// pattern (`pat_str`), with \s meaning the Unicode White_Space property, as in
// the reference tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::tokenizers {

/// Raised when an encoding cannot be provided: unknown name, table missing,
/// unreadable, malformed, or failing its checksum.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One loaded encoding. Immutable after loading; every member is safe to call
/// from any number of threads at once.
class Encoding {
 public:
  enum class Scheme { cl100k, o200k };

  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  /// Loads and verifies a rank table. `expected_sha256` (lowercase hex) is
  /// compared with the file's digest; an empty value skips the check.
  /// Throws TokenizerError on any failure.
  static std::unique_ptr<Encoding> load(std::string_view name, const std::filesystem::path& path,
                                        std::string_view expected_sha256);

  const std::string& name() const { return name_; }

  /// Number of tokens of `text`. Special-token text ("<|endoftext|>") is
  /// counted as ordinary text, so no input is refused. Bytes that are not
  /// valid UTF-8 are read as U+FFFD, one per maximal invalid subsequence (the
  /// way a lossy UTF-8 decoder turns bytes into text).
  std::size_t count(std::string_view text) const;

  /// Token ids of `text` under the same rules as count().
  std::vector<std::uint32_t> encode_ordinary(std::string_view text) const;

  /// The pre-tokenisation pieces (byte ranges of the lossily decoded text),
  /// exposed for tests.
  std::vector<std::string> split(std::string_view text) const;

  /// Rank of a byte string that is one token, if it is one.
  std::optional<std::uint32_t> rank_of(std::string_view bytes) const;

 /// The rank table (defined in the source file).
  struct Table;

 private:
  Encoding(std::string name, Scheme scheme, std::unique_ptr<Table> table);

  template <class Sink>
  void run(std::string_view text, Sink&& sink) const;

  std::string name_;
  Scheme scheme_;
  std::unique_ptr<Table> table_;
  std::uint64_t serial_;  // distinguishes loaded encodings in per-thread caches

 public:
  std::uint64_t serial() const { return serial_; }
};

/// Finds a table file for an encoding name; nullopt when there is none.
using TableLocator = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

/// Loads each encoding once and keeps it for the registry's lifetime.
/// Thread-safe. A failed load is not remembered: the next get() tries again.
class EncodingRegistry {
 public:
  /// `locator` defaults to common::find_resource("tiktoken/encoders/<name>.json").
  explicit EncodingRegistry(TableLocator locator = {});

  /// The named encoding ("cl100k_base" or "o200k_base"). Throws
  /// TokenizerError when it cannot be provided (a checksum mismatch is also
  /// logged as a warning on "harness.tokenizers.bpe").
  const Encoding& get(std::string_view name);

 private:
  TableLocator locator_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Encoding>, std::less<>> loaded_;
};

/// The process-wide registry used by the token counters.
EncodingRegistry& default_registry();

/// Shorthand for default_registry().get(name).
const Encoding& get_encoding(std::string_view name);

/// Drops the small per-thread caches that make Encoding::count fast on
/// repeated pieces (each thread's fills again on its next count). For a
/// process that has gone quiet; counts that run meanwhile stay exact.
/// Thread-safe; never throws.
void release_piece_caches() noexcept;

/// Number of Unicode code points in `text`, reading invalid UTF-8 the way
/// Encoding::count does (one U+FFFD per maximal invalid subsequence).
std::size_t code_point_count(std::string_view text);

/// Bytes of text Encoding::count and code_point_count have read in this
/// process so far (a running sum, never reset): what a test reads to see
/// that a request's text is counted once.
std::uint64_t counted_text_bytes() noexcept;

}  // namespace proxy::tokenizers
