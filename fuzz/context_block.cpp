// Text that may hold context-block markers (a client's messages, a
// provider's echo): the marker finders, the block cutter, and the placement
// of a new block into a conversation, which must be idempotent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "fuzz_check.hpp"
#include "proxy/providers/injection.hpp"

namespace {

using Json = nlohmann::ordered_json;

const common::FixedClock& fixed_clock() {
  static const common::FixedClock fixed{common::UtcTime{}};
  return fixed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!common::valid_utf8(text)) return 0;  // message texts arrive as decoded JSON strings
  // The hash the tests look for: the one of the first marker, if any.
  std::string hash = "abc123";  // block hashes are lower-case hex
  if (auto open = proxy::providers::find_marker_open(text)) {
    FUZZ_CHECK(open->start <= open->end && open->end <= text.size(), "marker range inside the text");
    hash = open->hash;
  }
  if (auto block = proxy::providers::find_marked_block(text, hash))
    FUZZ_CHECK(block->start <= block->end && block->end <= text.size(), "block range inside the text");
  const std::string cut = proxy::providers::remove_marked_blocks(text, hash);
  FUZZ_CHECK(cut.size() <= text.size(), "cutting blocks never adds text");
  (void)proxy::providers::replace_first_marked_block(text, hash, "$1 \\0 new");

  Json parts = Json::array({{{"type", "text"}, {"text", text}}, 7});
  for (const Json& messages : {Json::array({{{"role", "system"}, {"content", text}}, {{"role", "user"}, {"content", text}}}),
                               Json::array({{{"role", "user"}, {"content", parts}}}),
                               Json::array({"x", {{"role", "assistant"}, {"content", text}}})}) {
    for (const std::string& block_hash : {hash, std::string("f00d")}) {
      const Json placed = proxy::providers::inject_into_openai_messages(messages, "ctx", block_hash, fixed_clock());
      const auto state = proxy::providers::inspect_messages_for_marker(placed, block_hash);
      (void)state;
      const Json again = proxy::providers::inject_into_openai_messages(placed, "ctx", block_hash, fixed_clock());
      FUZZ_CHECK(common::dumps(again) == common::dumps(placed), "placing the same block twice changes nothing");
    }
  }
  return 0;
}
