// The shape of a question about remembered history: how broad the evidence
// for its answer must be. Derived from the question text alone, by a fixed
// order of pattern tests; never from a client or a model.
//
// Patterns and the stop words are built once at load and only read: every
// function here is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::query_router {

enum class QueryShape { POINT, LATEST_STATE, TEMPORAL, EXHAUSTIVE, AGGREGATE, POLARITY };

/// "point", "latest_state", "temporal", "exhaustive", "aggregate", "polarity".
std::string_view query_shape_value(QueryShape shape);

/// The canonical text of a question (or a quotation): NFKC, full case
/// folding, white-space runs collapsed to one blank, ends trimmed.
std::string normalize_question(std::string_view question);

/// The distinct content terms of a text in order of first occurrence:
/// letter/digit runs joined by an ASCII apostrophe or hyphen, at least two
/// code points, not a stop word.
std::vector<std::string> _terms(std::string_view text);

/// The question's shape; deterministic, reads and writes nothing, never
/// throws for a text.
QueryShape classify_query_shape(std::string_view question);

}  // namespace engine::memory::query_router
