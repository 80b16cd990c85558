/*
 * Builds vectors from token hashes without a model, and supplies a judge function that always
 * throws.
 */
#include "engine/ingest/hash_embed.hpp"

#include "common/hashing.hpp"
#include "engine/errors.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/ledger/text.hpp"

namespace engine::ingest {

namespace {

memory::llm::Vector embed(const std::string& text, std::size_t d) {
  // `d` must not be 0, as it divides below; hash_embed_fn replaces a 0 first. Text without tokens
  // stays all zeros.
  memory::llm::Vector out(d, 0.0);
  const std::string norm = memory::ledger::normalize_text(text);
  std::size_t pos = 0;
  while (pos < norm.size()) {
    // The normal form separates tokens by exactly one ASCII space.
    std::size_t end = norm.find(' ', pos);
    if (end == std::string::npos) end = norm.size();
    if (end > pos) {
      const std::string digest = common::sha256_raw(std::string_view(norm).substr(pos, end - pos));
      const auto* b = reinterpret_cast<const unsigned char*>(digest.data());
      for (int i = 0; i < 3; ++i) {
        // Four digest bytes make one step: three give the position, low byte first, and the lowest
        // bit of the fourth gives the sign. Bytes 1, 2, 0, 3 give 1 + 512 = 513, so with d = 256
        // position 1 gains 1.0.
        const std::uint32_t v = b[4 * i] | (b[4 * i + 1] << 8) | (static_cast<std::uint32_t>(b[4 * i + 2]) << 16);
        out[v % d] += (b[4 * i + 3] & 1) ? 1.0 : -1.0;
      }
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

memory::llm::EmbedFn hash_embed_fn(std::optional<std::int64_t> dim) {
  std::int64_t d = dim.value_or(0);
  if (d == 0) d = memory::V6Config().embed_dim;
  if (d < 0) throw ValueError("embedding dimension must not be negative");
  const auto size = static_cast<std::size_t>(d);
  memory::llm::EmbedFn fn;
  fn.one = [size](const std::string& text) { return embed(text, size); };
  return fn;
}

std::string _fail_judge(const std::string&) { throw RuntimeError("no judge_fn supplied to the ingest transport"); }

}  // namespace engine::ingest
