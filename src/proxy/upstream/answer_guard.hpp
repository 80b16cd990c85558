// The certified-answer guard: reduces whatever the core answered on its
// certified-answer route to one of two fixed envelopes before the proxy
// emits it (a certified Zone-A answer, or the abstention "I don't know"),
// and the answer-assurance labels the proxy puts on its responses.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace proxy::upstream {

/// Response header carrying the assurance label.
inline constexpr std::string_view ASSURANCE_HEADER = "x-quillmere-answer-assurance";
/// The body is a certified Zone-A answer that passed the guard.
inline constexpr std::string_view CERTIFIED_ASSURANCE = "zone-a-certified";
/// The body is the guard's abstention envelope.
inline constexpr std::string_view ABSTAINED_ASSURANCE = "certified-abstention";
/// An ordinary provider answer the proxy relayed and measured.
inline constexpr std::string_view MEASURED_RISK_ASSURANCE = "measured-risk-unverified";

/// (envelope, assurance). The certified envelope ("status", "answer",
/// "zone", "support_ids", "certificate_reasons") only for a JSON object whose
/// "status" is exactly "certified", "zone" exactly "A", and whose answer
/// (text form, trimmed) is not empty and, lower-cased, holds no "don't know";
/// otherwise the abstention envelope ("status" "abstained", "answer" "I don't
/// know", "zone" "C", "reason" "daemon did not return a valid Zone-A answer
/// envelope", "certificate_reasons" []). `value` nullopt means no reply. A
/// new envelope per call; nothing of a rejected reply is carried over. Never
/// throws; a non-array "support_ids"/"certificate_reasons" of a certified
/// reply is taken as a one-element list (a text stays one element).
std::pair<nlohmann::ordered_json, std::string_view> enforce_core_certified_payload(
    const std::optional<nlohmann::ordered_json>& value);

}  // namespace proxy::upstream
