// The prompts of the six-pass session ingest: four transcription prompts
// for the first pass (chosen by the caller's `shape_first`), the
// completeness prompt that shows the model what the first pass kept and
// asks only for what it missed, and the value prompt that asks for every
// stated quantity verbatim. Each begins with "/no_think".
//
// Templates use "{name}" placeholders and doubled braces for literal ones;
// filling is one pass, so braces or placeholder names inside a transcript
// are inserted unchanged. The model sees at most the first 12000
// characters of the transcript.
//
// Pure: constants fixed at load; any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::memory::fact_ingest {

const std::string& TRANSCRIBE_PROMPT();
const std::string& SHAPE_FIRST_PROMPT();
const std::string& SHAPE_FIRST_V2_PROMPT();
const std::string& SHAPE_FIRST_V3_PROMPT();
const std::string& COMPLETENESS_PROMPT();
const std::string& VALUE_COMPLETENESS_PROMPT();

/// The characters of the transcript the model is shown.
inline constexpr std::size_t kSessionShown = 12000;

/// The caller's choice of first-pass prompt: a flag or a text.
using ShapeFirst = std::variant<bool, std::string>;

/// Exactly "v3": SHAPE_FIRST_V3_PROMPT; exactly "v2": SHAPE_FIRST_V2_PROMPT;
/// true or any other non-empty text: SHAPE_FIRST_PROMPT; false or "":
/// TRANSCRIBE_PROMPT.
const std::string& first_pass_template(const ShapeFirst& shape_first);

/// "['activity', 'appointment', ...]": the event types, sorted, each in
/// single quotes; likewise the statuses.
const std::string& types_text();
const std::string& statuses_text();

/// The filled first-pass prompt: types, statuses, `t_occurred` as given, the
/// shown transcript and, for "v2", the conjunction hint over the whole
/// transcript.
std::string first_pass_prompt(const ShapeFirst& shape_first, std::string_view raw_text, std::string_view t_occurred);

/// The filled completeness prompt: `{prev}` lists each kept row's "entity"
/// and the first 60 characters of its "quote" (both as the model gave them)
/// as a JSON array with ", "/": " separators and ASCII escapes.
std::string completeness_prompt(const std::vector<nlohmann::ordered_json>& kept_rows, std::string_view raw_text);

/// The filled value prompt.
std::string value_pass_prompt(std::string_view raw_text, std::string_view t_occurred);

}  // namespace engine::memory::fact_ingest
