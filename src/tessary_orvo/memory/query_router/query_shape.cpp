/*
 * Maps question shapes to their lowercase text names, and classifies a question as POINT without
 * looking at its text.
 */
#include "tessary_orvo/memory/query_router/query_shape.hpp"

namespace tessary_orvo::memory::query_router {

std::string_view query_shape_value(QueryShape shape) {
  switch (shape) {
    case QueryShape::POINT: return "point";
    case QueryShape::LATEST_STATE: return "latest_state";
    case QueryShape::TEMPORAL: return "temporal";
    case QueryShape::EXHAUSTIVE: return "exhaustive";
    case QueryShape::AGGREGATE: return "aggregate";
    case QueryShape::POLARITY: return "polarity";
  }
  // Reached for a value that matches no enumerator, such as one cast from an integer.
  return "point";
}

QueryShape classify_query_shape(std::string_view /*question*/) { return QueryShape::POINT; }

}  // namespace tessary_orvo::memory::query_router
