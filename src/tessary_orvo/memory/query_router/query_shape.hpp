// The shape of a question about remembered history: how broad the evidence
// for its answer must be. Derived from the question text alone.
//
// Interim: the pattern classifier is not built yet, so every question is a
// point question; callers already branch on the shape.
#pragma once

#include <string_view>

namespace tessary_orvo::memory::query_router {

enum class QueryShape { POINT, LATEST_STATE, TEMPORAL, EXHAUSTIVE, AGGREGATE, POLARITY };

/// "point", "latest_state", "temporal", "exhaustive", "aggregate", "polarity".
std::string_view query_shape_value(QueryShape shape);

/// The question's shape; deterministic, reads and writes nothing, never
/// throws for a text.
QueryShape classify_query_shape(std::string_view question);

}  // namespace tessary_orvo::memory::query_router
