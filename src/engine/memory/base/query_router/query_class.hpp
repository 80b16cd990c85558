// Whole-history questions: those that ask what happened in which order, how
// long something took, how much time passed between two events, whether one
// thing came before another, or how often / when first or last something
// happened. They need coverage of a topic's history, not the one most
// relevant memory.
//
// Precision comes before recall: a false positive moves a focused lookup
// onto the costlier coverage path, so every class demands explicit wording
// and two-cue classes demand the cues close together.
//
// Patterns are compiled once at load and only read: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine::memory::query_router {

/// The question's normal form: NFKC, then full case folding, then every
/// white-space run (str.isspace, U+001C..U+001F included) collapsed to one
/// blank and the ends trimmed. An absent question is the empty text.
std::string _normalise(std::string_view question);

/// The name of the first class (in priority order) whose pattern matches the
/// normalised question, or nothing.
std::optional<std::string_view> whole_history_reason(std::string_view question);

bool is_whole_history(std::string_view question);

}  // namespace engine::memory::query_router
