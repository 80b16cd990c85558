// The producer's own rules that turn a piece of surface evidence into a
// canonical value: the promotion parser declared with a key decides whether
// the evidence attests that key at all (cue templates, a lexicon), and the
// key's normalizer derives the value to store from the quoted source text,
// never from a value the model reported. None of these rules reaches the
// model.
//
// Refusals raise Rung3StateError: promotion reads one as "this key does not
// attest this evidence". Two failures are not refusals and pass through: a
// valid time whose date is not a calendar date (ValueError from the date
// resolution of "iso-date-v1") and a template without exactly one
// "{value}" (ValueError), which a validated schema never holds.
//
// Pure: no database, no clock (dates anchor on the evidence's valid time),
// no model. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/base/state_index/surface_evidence.hpp"
#include "engine/memory/answer/state_rung3/producer_schema.hpp"

namespace engine::memory::state_rung3 {

/// The canonical value that the key's parser derives from the evidence.
/// Refusals, in check order: "no producer parser authorizes promotion",
/// "raw deletion requires a producer-specific deletion parser",
/// "surface_value is required", "surface evidence does not match a producer
/// cue template", the normalizer's refusals, "surface evidence is absent
/// from the producer lexicon", "unsupported producer promotion parser",
/// "value does not conform to producer type <type>".
Json _promoted_value(const state_index::StateSurfaceEvidence& evidence, const StateKeySpec& key_spec);

/// `_promoted_value` with every refusal read as "this key does not attest
/// this evidence" (nothing); the failures that are not refusals still pass
/// through. Cheaper than catching the refusals one by one.
std::optional<Json> _attested_value(const state_index::StateSurfaceEvidence& evidence, const StateKeySpec& key_spec);

/// Whether one template, with "{value}" standing for the surface value,
/// occurs as a whole-word phrase in the quote (both in phrase form). False
/// for an empty value phrase or no templates; never refuses.
bool _template_attests(std::string_view source_quote, std::string_view surface_value,
                       const std::vector<std::string>& templates);

/// The value `normalizer` derives from the surface text: "verbatim-v1"
/// (unchanged text), "casefold-v1" (`_normalise`), "number-v1" (an integer
/// when whole, else a real; a whole value beyond 64 bits as a big integer
/// of its double's exact digits), "boolean-v1", "iso-date-v1" (YYYY-MM-DD,
/// anchored on the date in `valid_from`). Refusals: "source_value is not a
/// deterministic number", "source_value number must be finite",
/// "source_value is not a deterministic boolean", "source_value is not a
/// deterministically resolvable date", "unsupported producer normalizer".
Json _source_derived_value(std::string_view source_value, std::string_view normalizer, std::string_view valid_from);

/// Refuses, with "value does not conform to producer type <type>", a value
/// that `value_type` does not accept: "scalar" any, "string" text, "number"
/// an integer or real (never a boolean), "boolean" a boolean. Converts
/// nothing.
void _validate_value_type(const Json& value, std::string_view value_type);

}  // namespace engine::memory::state_rung3
