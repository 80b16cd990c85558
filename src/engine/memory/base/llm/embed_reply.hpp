// Reading the vectors out of an /api/embed reply without building a JSON
// tree: a batch reply of 128 vectors of 768 values is over a megabyte of
// numbers, and a general JSON tree costs tens of milliseconds for it, far
// more than the request itself.
//
// The reader is a strict scanner for the common shape only. It answers for
// a body that is one JSON object whose members are all well-formed JSON,
// with "embeddings" at most once and, when present and not null or empty, a
// list of lists of plain JSON numbers. For anything else (NaN or Infinity
// tokens, integers beyond 18 digits, numbers that overflow, escaped keys,
// "\u" escapes of surrogates, deep nesting, invalid UTF-8, other shapes) it
// declines, and the caller reads the body with the general JSON parser, so
// the outcome, errors included, never depends on which road was taken.
// Pure function; thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace engine::memory::llm {

/// The reply's "embeddings" (empty when missing, null or empty), or nullopt
/// when the body is outside what the scanner answers for (see above).
std::optional<std::vector<std::vector<double>>> scan_embeddings(std::string_view body);

}  // namespace engine::memory::llm
