// Audited ingest on the database of --db: validation and ids of "vestig/v0"
// envelopes, commitment (deterministic mode; capture settings as arguments),
// recovery, the audit read, chain verification, and the hash embedder.
#include "engine_probe/probe.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/ingest/hash_embed.hpp"
#include "engine/ingest/store.hpp"
#include "engine/ingest/transport.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
namespace ing = engine::ingest;

// Shared by commit and recovery, so both lanes read the same capture settings. The product is
// assigned in any case and is an empty optional when absent; the undelivered limit is assigned
// only when its key is present, which leaves the default of CommitOptions in force otherwise.
ing::CommitOptions capture_options(const Json& args) {
  ing::CommitOptions options;
  options.governance_product = engine_probe::arg_opt_string(args, "governance_product");
  if (args.contains("governance_max_undelivered"))
    options.governance_max_undelivered = engine_probe::arg_int(args, "governance_max_undelivered");
  return options;
}

Json ack_or_null(const std::optional<ing::IngestAck>& ack) { return ack ? ack->to_dict() : Json(nullptr); }

// {"envelope": {...}} -> {"canonical_json", "envelope_id"}
engine_probe::ProbeRegistration envelope_id("envelope_id", [](const Json& args, ProbeContext&) {
  const auto env = ing::IngestEnvelope::from_json(engine_probe::arg_value(args, "envelope"));
  return Json{{"canonical_json", env.canonical_json()}, {"envelope_id", env.envelope_id()}};
});

// {"envelope": {...}, "governance_product"?, "governance_max_undelivered"?} -> ack
engine_probe::ProbeRegistration commit("commit_envelope", [](const Json& args, ProbeContext& ctx) {
  // The envelope is built before ctx.db() is asked for, so one that from_json refuses never
  // reaches the database.
  const auto env = ing::IngestEnvelope::from_json(engine_probe::arg_value(args, "envelope"));
  return ing::commit_envelope(ctx.db(), env, capture_options(args)).to_dict();
});

// {"limit"?, "lenient"?, capture settings} -> [ack, ...]
engine_probe::ProbeRegistration recover("recover_pending_envelopes", [](const Json& args, ProbeContext& ctx) {
  // Only the commit settings are named here; the limit keeps its RecoveryOptions default unless
  // the argument is present.
  ing::RecoveryOptions options{.commit = capture_options(args)};
  if (args.contains("limit")) options.limit = engine_probe::arg_int(args, "limit");
  // Skipping unreadable journals has to be asked for with "lenient": true.
  options.skip_unreadable_journals = engine_probe::arg_bool(args, "lenient", false);
  Json out = Json::array();
  for (const auto& ack : ing::recover_pending_envelopes(ctx.db(), options)) out.push_back(ack.to_dict());
  return out;
});

// An id without an ack answers null through ack_or_null, so a caller can tell it from a refusal.
engine_probe::ProbeRegistration get_ack("get_ack", [](const Json& args, ProbeContext& ctx) {
  return ack_or_null(ing::get_ack(ctx.db(), engine_probe::arg_string(args, "envelope_id")));
});

engine_probe::ProbeRegistration verify("verify_ack_chain", [](const Json& args, ProbeContext& ctx) {
  return ing::verify_ack_chain(ctx.db(), engine_probe::arg_string(args, "project_id")).to_dict();
});

// {"text", "dim"?} -> [values]
engine_probe::ProbeRegistration embed("hash_embed", [](const Json& args, ProbeContext&) {
  // Without "dim" the optional stays empty and hash_embed_fn picks the dimension; the function it
  // returns is then applied to the text.
  std::optional<std::int64_t> dim;
  if (args.contains("dim")) dim = engine_probe::arg_int(args, "dim");
  return Json(ing::hash_embed_fn(dim)(engine_probe::arg_string(args, "text")));
});

}  // namespace
