// One recalled chunk of an earlier conversation session, as session recall
// returns it. A stored chunk's text starts with a header line beginning
// "[session ", followed by one line per turn, each led by its role and ": ".
#pragma once

#include <cstdint>
#include <string>

namespace engine::memory::store {

struct SessionChunk {
  std::int64_t fact_id = 0;
  /// The key by which the chunks of one session are grouped; empty when
  /// unknown.
  std::string session;
  std::string text;
  double score = 0.0;
};

}  // namespace engine::memory::store
