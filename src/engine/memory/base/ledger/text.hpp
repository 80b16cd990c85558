// The one normal form of memory text and the keys built from it.
//
// `normalize_text` is the exact-duplicate normal form that the ledger, the
// write gate and answer grounding share; `text_hash` is its SHA-256 key;
// `normalize_entity` builds the subject and relation parts of assertion keys;
// `assertion_text` renders a triple as one line of memory text.
//
// All functions are pure and thread-safe; they follow the scripting world's
// Unicode rules (full lowercasing, \w and whitespace as common/pytext.hpp
// defines them), since their results are stored as keys and hashes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace engine::memory::ledger {

/// Words that `normalize_entity` drops from keys.
inline constexpr std::array<std::string_view, 3> ARTICLES{"the", "a", "an"};

/// Lowercases the text, deletes every character that is neither a word
/// character nor whitespace (no blank is left in its place: "don't" gives
/// "dont"), collapses whitespace runs to one blank and trims both ends.
std::string normalize_text(std::string_view text);

/// 64 lowercase hex digits: SHA-256 of the UTF-8 of `normalize_text(text)`.
std::string text_hash(std::string_view text);

/// `normalize_text` without the words of ARTICLES, wherever they stand; when
/// no other word remains, the normal form unchanged ("The" gives "the").
std::string normalize_entity(std::string_view text);

/// "subject relation object": subject and relation trimmed, the object with
/// its trailing whitespace removed (leading whitespace kept) and left out
/// when absent or empty; the whole result trimmed.
std::string assertion_text(std::string_view subject, std::string_view relation,
                           std::optional<std::string_view> object);

}  // namespace engine::memory::ledger
