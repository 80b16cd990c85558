// The caller-side prompt scaffold: an embedding caller builds its own answer
// prompt around the context block the engine hands it, so the measures that
// live in that prompt (cue notes, the answer frame) and the ones that act on
// its completion (the hedge veto, the answer-line reader) are offered here as
// fixed, versioned texts. Nothing in the engine calls this module.
//
// Every text and pattern is fixed and named by a version tag, so every
// caller sends exactly the same words. The four patterns are compiled once
// at load; every function is reentrant and safe from any thread. No model
// call, no file, no state.
//
// Texts are UTF-8; the pattern searches refuse ill-formed UTF-8 with
// common::RegexError rather than read past it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"

namespace engine::memory {
struct LocalRuntimeConfig;
}

namespace engine::memory::query_router {

/// Names the cue patterns and note texts; every scaffold carries it.
inline constexpr std::string_view PROMPT_SCAFFOLD_VERSION = "quillmere-prompt/r163-safe-stack-v1";
/// Names the extract-first frame. Exported only: nothing here attaches it.
inline constexpr std::string_view EXTRACT_FIRST_PROMPT_VERSION = "quillmere-prompt/extract-first-v1";

inline constexpr std::string_view PREFERENCE_NOTE =
    "NOTE: The user has stated personal preferences in the CONTEXT below. Your recommendation MUST "
    "explicitly respect and mention the user's stated preferences.\n\n";
inline constexpr std::string_view RECENCY_NOTE =
    "NOTE: The question asks about the CURRENT / MOST RECENT state. Later statements supersede "
    "earlier ones \u2014 answer from the LATEST relevant statement in the CONTEXT below.\n\n";

/// A trimmed preamble shorter than this (in code points) is too short to judge.
inline constexpr std::size_t VETO_MIN_PREAMBLE_CHARS = 60;

/// Case-insensitive (letter by letter, simple case mapping), Unicode word
/// characters and boundaries, searched anywhere; each blank is one U+0020.
const common::Regex& RECOMMEND_CUE();
const common::Regex& ADVICE_CUE();
const common::Regex& RECENCY_CUE();
const common::Regex& VETO_HEDGE();

/// The notes to put in front of a context block. Compared by value.
struct PromptScaffold {
  /// The fired notes concatenated in cue order; each ends in two line feeds.
  std::string prefix;
  /// "preference" and/or "recency", each at most once, "preference" first.
  std::vector<std::string> cues;
  std::string version = std::string(PROMPT_SCAFFOLD_VERSION);

  /// `prefix` immediately followed by `context`.
  std::string apply(std::string_view context) const;

  bool operator==(const PromptScaffold&) const = default;
};

struct ScaffoldSwitches {
  bool preference_aware = true;
  bool advice_aware = true;
  bool recency_aware = true;
};

/// The scaffold for a question (empty text when absent): the preference note
/// when RECOMMEND_CUE (preference switch) or else ADVICE_CUE (advice switch)
/// matches, then the recency note when RECENCY_CUE matches. A switch that is
/// off skips its search.
PromptScaffold recommended_prefix(std::string_view question, const ScaffoldSwitches& switches = {});

/// Switches of the complete prompt; an unset switch takes the configuration's
/// `prompt_*` field (a default configuration when `config` is null). An
/// explicit value always wins.
struct PromptOptions {
  std::optional<bool> preference_aware;
  std::optional<bool> advice_aware;
  std::optional<bool> recency_aware;
  std::optional<bool> extract_first;
  const LocalRuntimeConfig* config = nullptr;
};

/// The complete answer prompt: the extract-first frame (ending "CONTEXT:\n"),
/// the scaffolded context, "\n\nQUESTION: " + question + "\n"; or the plain
/// frame, the scaffolded context, "\n\nQuestion: " + question + "\nAnswer:".
/// The question goes in untrimmed.
std::string recommended_prompt(std::string_view question, std::string_view context,
                               const PromptOptions& options = {});

/// True tells the caller to replace this completion's answer with
/// "I don't know": the text before the first (case-sensitive) `answer_marker`
/// (all of it without one) is at least VETO_MIN_PREAMBLE_CHARS code points
/// once trimmed and VETO_HEDGE matches in it. One-sided: false says nothing.
/// Throws std::invalid_argument for an empty marker.
bool veto_answer(std::string_view raw_completion, std::string_view answer_marker = "ANSWER:");

/// The answer of an extract-first completion: the payload of the first line
/// that begins (trimmed, without regard to case) with "ANSWER:"; else the
/// text after the last "ANSWER:" anywhere (without regard to case) to the
/// end; else the completion trimmed, so a malformed completion never reads
/// as an empty answer. The marker is located in the completion itself, so
/// letters whose upper-case form is longer never shift the payload.
std::string parse_extract_first_answer(std::string_view raw_completion);

}  // namespace engine::memory::query_router
