/*
 * Builds the prompt for a question and its context, and reads the model's completion afterwards.
 * On the way in, cue patterns choose notes that go before the context, and one of two frames wraps
 * the result. On the way out, one function looks for hedging ahead of the answer marker and
 * another extracts the answer text. The extract-first frame and the parser depend on the same
 * "ANSWER:" label, so they must change together.
 */
#include "engine/memory/base/query_router/recommended_prompt.hpp"

#include <stdexcept>

#include "common/pytext.hpp"
#include "engine/memory/config.hpp"

namespace engine::memory::query_router {

namespace {

constexpr common::Regex::Options kCaseless{.caseless = true};

// The word boundaries leave out longer forms: "recommend" matches, "recommendation" and
// "recommended" do not.
const common::Regex kRecommendCue(R"(\b(recommend|suggest|suggestions?)\b)", kCaseless);
const common::Regex kAdviceCue(
    R"(\bany (advice|tips|ideas|thoughts)\b|\btips (on|for)\b|\badvice on\b|\bwhat should i\b)"
    R"(|\bwhat do you think\b|\bdo you think\b|\bshould i (buy|get|try|make|serve|do|start|wait)\b)",
    kCaseless);
// The last alternative takes "recent" only before a word ending in "ation", so "recent vacation"
// matches and "recent trip" does not.
const common::Regex kRecencyCue(
    R"(\b(currently|current|most recent(?:ly)?|latest|these days|as of now)\b|\brecent \w+ation\b)", kCaseless);
const common::Regex kVetoHedge(
    R"(\b(?:not (?:sure|certain|clear)|unclear|cannot (?:determine|tell)|no (?:explicit|direct) )"
    R"((?:mention|statement|information)|does not (?:say|state|mention)|insufficient)\b)",
    kCaseless);
// The extract-first answer marker, matched letter by letter without regard
// to case in the completion itself.
const common::Regex kAnswerMarker("ANSWER:", kCaseless);

constexpr std::string_view kExtractFirstFrame =
    "Answer the QUESTION using ONLY the CONTEXT below, which is the user's own recorded history. "
    "Respond in exactly two labelled lines:\n"
    "EVIDENCE: quote verbatim the line(s) from the CONTEXT that answer the QUESTION; if none exist, "
    "write NONE.\n"
    "ANSWER: a concise answer taken only from that EVIDENCE. If EVIDENCE is NONE, ANSWER is exactly: "
    "I don't know. Never use outside or training-data knowledge; never invent facts.\n"
    "\n"
    "CONTEXT:\n";
constexpr std::string_view kPlainFrame =
    "Answer the question using only the conversation context. Be concise. If the context does not "
    "support an answer, answer exactly: I don't know.\n\n";

}  // namespace

const common::Regex& RECOMMEND_CUE() { return kRecommendCue; }
const common::Regex& ADVICE_CUE() { return kAdviceCue; }
const common::Regex& RECENCY_CUE() { return kRecencyCue; }
const common::Regex& VETO_HEDGE() { return kVetoHedge; }

std::string PromptScaffold::apply(std::string_view context) const {
  std::string out = prefix;
  out.append(context);
  return out;
}

PromptScaffold recommended_prefix(std::string_view question, const ScaffoldSwitches& switches) {
  PromptScaffold scaffold;
  // Either cue is enough, and the note is added once even when both match, as in "Can you
  // recommend any tips?".
  const bool preference = (switches.preference_aware && kRecommendCue.contains(question)) ||
                          (switches.advice_aware && kAdviceCue.contains(question));
  if (preference) {
    scaffold.prefix.append(PREFERENCE_NOTE);
    scaffold.cues.emplace_back("preference");
  }
  if (switches.recency_aware && kRecencyCue.contains(question)) {
    scaffold.prefix.append(RECENCY_NOTE);
    scaffold.cues.emplace_back("recency");
  }
  return scaffold;
}

std::string recommended_prompt(std::string_view question, std::string_view context,
                               const PromptOptions& options) {
  // Declared at function scope because config may refer to it until the switches have been read.
  const LocalRuntimeConfig defaults;
  const LocalRuntimeConfig& config = options.config ? *options.config : defaults;
  // An option the caller set wins even when it is false; only an absent one falls back to the
  // configuration.
  const ScaffoldSwitches switches{
      .preference_aware = options.preference_aware.value_or(config.prompt_preference_aware),
      .advice_aware = options.advice_aware.value_or(config.prompt_advice_aware),
      .recency_aware = options.recency_aware.value_or(config.prompt_recency_aware),
  };
  const bool extract_first = options.extract_first.value_or(config.prompt_extract_first);
  // The notes land directly before the context, inside the chosen frame. With no cue matched, this
  // is the context unchanged.
  const std::string rendered = recommended_prefix(question, switches).apply(context);

  std::string prompt;
  // This form ends after the question, leaving the model to write both labels itself; the plain
  // form ends with "Answer:" for the model to continue.
  if (extract_first) {
    prompt.append(kExtractFirstFrame).append(rendered).append("\n\nQUESTION: ");
    prompt.append(question).append("\n");
  } else {
    prompt.append(kPlainFrame).append(rendered).append("\n\nQuestion: ");
    prompt.append(question).append("\nAnswer:");
  }
  return prompt;
}

bool veto_answer(std::string_view raw_completion, std::string_view answer_marker) {
  // An empty marker would be found at position 0 and leave an empty preamble, so no hedge could be
  // seen.
  if (answer_marker.empty()) throw std::invalid_argument("answer_marker must not be empty");
  std::string_view preamble = raw_completion;
  // The first marker ends the preamble, so hedging inside the answer itself does not count.
  // Without a marker the whole completion is examined.
  if (const auto at = raw_completion.find(answer_marker); at != std::string_view::npos) {
    preamble = raw_completion.substr(0, at);
  }
  // Surrounding white space does not count towards the minimum, and a preamble of exactly that
  // length is still searched.
  if (common::cp_len(common::strip(preamble)) < VETO_MIN_PREAMBLE_CHARS) return false;
  return kVetoHedge.contains(preamble);
}

std::string parse_extract_first_answer(std::string_view raw_completion) {
  for (const auto& line : common::splitlines(raw_completion)) {
    const std::string_view trimmed = common::strip(line);
    if (const auto marker = kAnswerMarker.match(trimmed)) {
      return std::string(common::strip(trimmed.substr(marker->end())));
    }
  }
  // When no line matched, the text after the last marker is taken to the end of the completion,
  // later lines included. With no marker at all, the whole trimmed completion is the answer.
  const auto matches = kAnswerMarker.find_all(raw_completion);
  if (!matches.empty()) return std::string(common::strip(raw_completion.substr(matches.back().end())));
  return std::string(common::strip(raw_completion));
}

}  // namespace engine::memory::query_router
