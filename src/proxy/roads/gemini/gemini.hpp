// The Gemini generate-content road of the proxy: "generateContent" and
// "streamGenerateContent" under /v1beta/models/ and /v1/models/ (each also
// under /projects/{project_id}) get the project's context block or a delta in
// their system instruction, go to the configured Gemini address with the
// client's own query string (which may hold its key) and key headers, come
// back streamed or whole, and end in one turn record. The route handlers are
// declared in server/handlers.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace proxy::roads {

/// The model name as it goes into the upstream path: nullopt when it holds a
/// control character (no model name does; such a request is refused),
/// otherwise every byte outside the unreserved and sub-delimiter characters
/// percent-encoded, so the name can never add a path, query or fragment.
std::optional<std::string> upstream_model_segment(std::string_view model);

}  // namespace proxy::roads
