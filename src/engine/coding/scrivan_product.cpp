/*
 * Translates three calls into option or request structs for the memory mechanisms and returns
 * their results unchanged. Each method copies the caller's arguments and takes `enabled` from the
 * matching switch in `config`, which is the only state. The constructor settles the configuration
 * first; the methods are const and do not depend on each other's order.
 */
#include "engine/coding/scrivan_product.hpp"

#include "engine/errors.hpp"
#include "engine/memory/code/runtime_test_index/test_context.hpp"
#include "settings/product.hpp"

namespace engine::coding {

namespace rti = memory::runtime_test_index;
namespace sp = memory::speculative_plan;
namespace witness = memory::witness;

// A given configuration is moved in before the check reads it. When the check throws, no object
// comes into being, so a caller never holds one built with another profile.
ScrivanProduct::ScrivanProduct(std::optional<memory::V6Config> given)
    : config(given ? std::move(*given) : memory::V6Config::for_product(settings::SCRIVAN)) {
  if (config.product_profile != settings::SCRIVAN) throw ValueError("ScrivanProduct requires the scrivan product profile");
}

rti::RuntimeTestContextDecision ScrivanProduct::resolve_test_context(const rti::RuntimeTestIndex& index,
                                                                     const std::string& test_id,
                                                                     const std::filesystem::path& source_root) const {
  rti::TestKeyOptions options;
  options.source_root = source_root;
  // The switch comes from `config` and not from the caller, who therefore cannot override it for a
  // single lookup.
  options.enabled = config.scrivan_exact_test_context_on;
  return rti::resolve_runtime_context_for_test_key(index, test_id, options);
}

witness::WitnessEditResult ScrivanProduct::apply_edit_with_witnesses(const std::filesystem::path& repo_root,
                                                                     std::string_view relative_path,
                                                                     std::string_view new_source,
                                                                     const std::vector<witness::WitnessFact>& facts,
                                                                     const ScrivanEditArgs& args) const {
  witness::WitnessEditOptions options;
  options.expected_before_sha256 = args.expected_before_sha256;
  options.event_id = args.event_id;
  options.actor_principal_id = args.actor_principal_id;
  // Only a view is passed on, so the caller's key must stay alive until the call returns.
  options.authentication_key = args.authentication_key;
  options.enabled = config.scrivan_witness_edits_on;
  return witness::apply_edit_with_witness_tests(repo_root, relative_path, new_source, facts, options);
}

sp::SpeculativePlanResult ScrivanProduct::execute_speculative_tests(const ScrivanSpeculativeArgs& args) const {
  sp::SpeculativePlanRequest request;
  request.repo_root = args.repo_root;
  request.base_commit = args.base_commit;
  // The pointer is forwarded without a null test, and the index remains the caller's.
  request.index = args.index;
  request.edits = args.edits;
  request.sandbox_venv_root = args.sandbox_venv_root;
  request.enabled = config.scrivan_speculative_tests_on;
  request.timeout = args.timeout;
  return sp::execute_speculative_plan(request);
}

}  // namespace engine::coding
