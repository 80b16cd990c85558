// The exact token counter and the factory that picks an encoding by model
// name, falling back to a character estimate when the encoding cannot be had.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/hashing.hpp"
#include "proxy/tokenizers/bpe.hpp"
#include "proxy/tokenizers/token_counter.hpp"

namespace proxy::tokenizers {

/// Counts tokens exactly with a published BPE encoding.
class TiktokenCounter final : public TokenCounter {
 public:
  static constexpr bool kEstimated = false;

  /// Obtains the encoding from the process-wide registry. Throws
  /// TokenizerError when it cannot be provided (no counter exists then).
  explicit TiktokenCounter(std::string_view encoding_name = "cl100k_base");
  TiktokenCounter(std::string_view encoding_name, EncodingRegistry& registry);

  /// Encodes the piece by itself and adds its token count; pieces are never
  /// joined. Special-token text counts as ordinary text, so this never throws
  /// for any input.
  void add(std::string_view text) override;
  std::int64_t total() const override { return total_; }
  void reset() override { total_ = 0; }
  bool estimated() const override { return kEstimated; }

  const Encoding& encoding() const { return *enc_; }

 private:
  const Encoding* enc_;  // owned by the registry, which outlives every counter
  std::int64_t total_ = 0;
};

/// The number of tokens of `text`, exactly `encoding.count(text)`. `blanks`
/// are offsets of blanks (U+0020) where the text may be parted: the text is
/// counted part by part at each blank that follows a character which is not
/// white space (no piece of the split crosses such a blank, so the parts'
/// counts add up to the whole's); other offsets are ignored. The count of
/// each part of 64 bytes or more, and of shorter parts in a row (up to that
/// much or up to the next longer part), is kept when it is of 16 bytes or
/// more, process-wide and by its length and a fast 128-bit hash, so that a
/// text sent again with more appended costs only what is new. The kept counts
/// are a few megabytes at most (the counts used most recently stay), and
/// outlive quiet spells: a conversation's next turn comes after the model's
/// answer. Never throws for any input.
std::size_t count_parted(const Encoding& encoding, std::string_view text, const std::vector<std::size_t>& blanks);

/// `count_parted`'s count, taken from the kept counts and from encoding at
/// most `short_budget` bytes of the text (the parts whose counts are not
/// kept, short ones included): nullopt, with nothing encoded, when those
/// come to more. Keeps the counts it makes; costs about one pass of a fast
/// hash over the text besides, so a caller can try it where a whole count
/// would hold up other work, and count elsewhere when it fails.
std::optional<std::size_t> count_parted_if_kept(const Encoding& encoding, std::string_view text,
                                                const std::vector<std::size_t>& blanks, std::size_t short_budget);

/// count_parted of the pieces joined with one blank between each two, read
/// where they lie: no part is copied or joined, whether one message and the
/// blank before it or several (a message that ends in white space runs on
/// into the next), except to be encoded when its count is not kept. `known`, one entry for each of the first pieces (any
/// number, none at all too), may give
/// common::fast_hash128(common::strip(piece), common::process_hash_key()) of
/// pieces already hashed so: such a piece is not read again when its count
/// is kept. Never throws for any input.
///
/// The pieces are counted in runs that a conversation sent again with more
/// turns runs through the same way, but for its last run: `reached`, when
/// given, is set to where a later count of these pieces followed by others
/// can take up the count (the pieces before the last run and their count),
/// and `from` is such a point, made by a count of the same first
/// `from->pieces` pieces (the caller knows them to be the same): the
/// pieces before it are not read. A point of another encoding, or beyond
/// the pieces, is not taken.
struct PiecesResume {
  std::uint64_t encoding = 0;  // Encoding::serial
  std::size_t pieces = 0;
  std::size_t total = 0;
};
std::size_t count_pieces(const Encoding& encoding, const std::vector<std::string_view>& pieces,
                         std::span<const std::optional<common::Hash128>> known = {},
                         const PiecesResume* from = nullptr, PiecesResume* reached = nullptr);

/// count_parted_if_kept of the pieces joined the same way (`from` and
/// `reached` as there; `reached` is left alone when it gives nullopt).
std::optional<std::size_t> count_pieces_if_kept(const Encoding& encoding, const std::vector<std::string_view>& pieces,
                                                std::size_t short_budget,
                                                std::span<const std::optional<common::Hash128>> known = {},
                                                const PiecesResume* from = nullptr, PiecesResume* reached = nullptr);

/// The character estimate handed out by make_counter_for_model when the exact
/// counter cannot be made.
class FallbackCounter final : public TokenCounter {
 public:
  static constexpr bool kEstimated = true;

  void add(std::string_view text) override;
  std::int64_t total() const override { return estimate_tokens_from_chars(chars_); }
  void reset() override { chars_ = 0; }
  bool estimated() const override { return kEstimated; }

 private:
  std::int64_t chars_ = 0;
};

/// Either a TiktokenCounter or a FallbackCounter, used through the interface.
using AnyCounter = std::unique_ptr<TokenCounter>;

/// A new counter for a model: "o200k_base" for names starting with "o1", "o3"
/// or "o4" (plain, case-sensitive prefix test), "cl100k_base" for every other
/// name. When the exact counter cannot be made, logs a warning on
/// "harness.tokenizers.tiktoken_counter" and returns a FallbackCounter; every
/// call tries again. Never throws.
AnyCounter make_counter_for_model(std::string_view model);
/// The same with the encodings taken from `registry`.
AnyCounter make_counter_for_model(std::string_view model, EncodingRegistry& registry);

/// The encoding name make_counter_for_model chooses for a model name.
std::string_view encoding_name_for_model(std::string_view model);

}  // namespace proxy::tokenizers
