// One cluster of facts becomes one durable summary written by the local
// model, with the ids of the facts it covers. Fact text goes only to the
// model function the caller passes in. A reply that cannot be used never
// fails the cluster: a fixed text covering every member takes its place.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/model_fns.hpp"
#include "engine/memory/base/store/routable.hpp"

namespace engine::memory::consolidation {

/// A member list that `_mean_vector` cannot average.
class IndexError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

/// Seven lines, each ending in a line feed; "{cluster}" takes the numbered facts.
extern const std::string _LOCAL_CONSOLIDATION_PROMPT;

/// The prompt for `members` in plan order: "1. text" lines joined by line
/// feeds, put in place of every "{cluster}" as plain text.
std::string consolidation_prompt(const std::vector<const store::Routable*>& members);

/// One call of `llm_fn` (its errors pass through); returns the summary and
/// the covered fact ids. `config` does not change the result.
std::pair<std::string, std::vector<std::int64_t>> synthesize_abstraction(
    const std::vector<const store::Routable*>& members, const llm::LLMFn& llm_fn,
    const std::optional<LocalRuntimeConfig>& config = std::nullopt);

/// The summary and ids a reply gives, or the fallback "Related standing
/// pattern across facts [ids]." with every member.
std::pair<std::string, std::vector<std::int64_t>> read_synthesis_reply(
    const std::string& reply, const std::vector<std::int64_t>& member_ids);

/// Component-wise mean over the members, in double; the first member fixes
/// the dimension, a shorter one adds nothing to its missing components but
/// counts in the divisor. Throws IndexError "list index out of range" for
/// a longer member or an empty list.
std::vector<double> _mean_vector(const std::vector<const store::Routable*>& members);

}  // namespace engine::memory::consolidation
