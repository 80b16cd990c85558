// Memory consolidation: a run over the --db database with the model of
// --model (or --ollama) and the decision client the profile gives, its undo,
// its report, one cluster's summary, the supersession keys and the idle-GPU
// test. A run travels as its record {"run_id", "project_id", "trigger",
// "abstractions_created", "facts_demoted", "review_queue_resolved",
// "clusters", "skipped", "llm_calls", "wall_seconds", "policy_version",
// "decision_watermark"}; errors of the run and the undo keep their kind
// (the names reports use, e.g. "ConsolidationPolicyUnavailable").
#include "engine_probe/probe.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/hardware/gpu.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/write/consolidation/canonicalize.hpp"
#include "engine/memory/write/consolidation/run.hpp"
#include "engine/memory/write/consolidation/synthesis.hpp"
#include "engine/memory/write/consolidation/undo_report.hpp"

namespace {

using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace cons = engine::memory::consolidation;
namespace store = engine::memory::store;

// Runs f at once and turns its exception into an {"error", "message"} answer. Only work done
// inside f is covered: arguments read before the call report their errors to the probe's caller in
// the ordinary way.
template <class F>
Json typed(F&& f) {
  try {
    return f();
  } catch (const BadArgument&) {
    // Rethrown ahead of the general handler, so a malformed request stays apart from a failure of
    // the engine.
    throw;
  } catch (const std::exception& e) {
    // The kind is taken from std::current_exception(), which refers to the exception being handled
    // and keeps its real type; e alone is seen here only as a std::exception. The call therefore
    // has to stay inside this handler.
    return Json{{"error", cons::error_kind(std::current_exception())}, {"message", e.what()}};
  }
}

// The keys written here are the ones run_from reads back, so a change to one needs the same change
// in the other.
Json run_json(const cons::ConsolidationRun& run) {
  // Started as an array so that a run without clusters answers [] and not null.
  Json clusters = Json::array();
  for (const auto& c : run.clusters)
    clusters.push_back(Json{{"member_ids", c.member_ids}, {"abstraction_id", c.abstraction_id}, {"silhouette", c.silhouette}});
  Json skipped = Json::array();
  for (const auto& s : run.skipped) {
    Json entry{{"member_ids", s.member_ids}, {"reason", s.reason}};
    // The two optional fields are left out when unset, so the presence of the key tells whether a
    // value was recorded.
    if (s.silhouette) entry["silhouette"] = *s.silhouette;
    if (s.error) entry["error"] = *s.error;
    skipped.push_back(std::move(entry));
  }
  return Json{{"run_id", run.run_id},
              {"project_id", run.project_id},
              {"trigger", run.trigger},
              {"abstractions_created", run.abstractions_created},
              {"facts_demoted", run.facts_demoted},
              {"review_queue_resolved", run.review_queue_resolved},
              {"clusters", std::move(clusters)},
              {"skipped", std::move(skipped)},
              {"llm_calls", run.llm_calls},
              {"wall_seconds", run.wall_seconds},
              {"policy_version", run.policy_version},
              {"decision_watermark", run.decision_watermark}};
}

std::vector<std::int64_t> ints(const Json& v, const std::string& name) {
  if (!v.is_array()) throw BadArgument(name + " must be a list of integers");
  std::vector<std::int64_t> out;
  for (const Json& x : v) {
    if (!x.is_number_integer()) throw BadArgument(name + " must be a list of integers");
    out.push_back(x.get<std::int64_t>());
  }
  return out;
}

// Unlike ints, this takes both kinds of JSON number: [1, 0.5] becomes 1.0 and 0.5. An empty list
// gives an empty vector.
std::vector<double> doubles(const Json& v, const std::string& name) {
  if (!v.is_array()) throw BadArgument(name + " must be a list of numbers");
  std::vector<double> out;
  for (const Json& x : v) {
    if (!x.is_number()) throw BadArgument(name + " must be a list of numbers");
    out.push_back(x.get<double>());
  }
  return out;
}

// A run record rebuilt from its JSON form (as run_consolidation answers it).
cons::ConsolidationRun run_from(const Json& j) {
  // Checked first because the reads below look up keys in j.
  if (!j.is_object()) throw BadArgument("run must be an object");
  cons::ConsolidationRun run;
  run.run_id = engine_probe::arg_int(j, "run_id");
  run.project_id = engine_probe::arg_string(j, "project_id");
  run.trigger = engine_probe::arg_string(j, "trigger");
  run.abstractions_created = ints(engine_probe::arg_value(j, "abstractions_created"), "abstractions_created");
  run.facts_demoted = ints(engine_probe::arg_value(j, "facts_demoted"), "facts_demoted");
  run.review_queue_resolved = ints(engine_probe::arg_value(j, "review_queue_resolved"), "review_queue_resolved");
  // Each cluster is built by position, so the values must follow the order of the struct's fields:
  // member ids, abstraction id, silhouette.
  for (const Json& c : engine_probe::arg_value(j, "clusters"))
    run.clusters.push_back({ints(engine_probe::arg_value(c, "member_ids"), "member_ids"),
                            engine_probe::arg_int(c, "abstraction_id"), engine_probe::arg_number(c, "silhouette")});
  for (const Json& s : engine_probe::arg_value(j, "skipped")) {
    // The std::nullopt holds the place of silhouette between reason and error; the next statement
    // fills it in if the record has one.
    cons::SkipEntry entry{ints(engine_probe::arg_value(s, "member_ids"), "member_ids"),
                          engine_probe::arg_string(s, "reason"), std::nullopt, engine_probe::arg_opt_string(s, "error")};
    // A missing key and an explicit null both leave silhouette unset, which matches run_json
    // leaving the key out. A recorded 0.0 is kept as a value.
    if (s.contains("silhouette") && !s["silhouette"].is_null()) entry.silhouette = engine_probe::arg_number(s, "silhouette");
    run.skipped.push_back(std::move(entry));
  }
  run.llm_calls = engine_probe::arg_int(j, "llm_calls");
  run.wall_seconds = engine_probe::arg_number(j, "wall_seconds");
  run.policy_version = engine_probe::arg_string(j, "policy_version");
  run.decision_watermark = engine_probe::arg_string(j, "decision_watermark");
  return run;
}

// Options and project are read before typed() is entered, so only the run itself and the
// conversion of its record have their errors answered by kind.
ProbeRegistration r_run("run_consolidation", [](const Json& a, ProbeContext& ctx) {
  cons::RunOptions options;
  options.llm_fn = ctx.model();
  options.config = engine_probe::arg_config(a);
  // Trigger and report directory are overwritten only when given; otherwise the defaults of
  // RunOptions stand.
  if (const auto trigger = engine_probe::arg_opt_string(a, "trigger")) options.trigger = *trigger;
  if (const auto dir = engine_probe::arg_opt_string(a, "report_dir")) options.report_dir = *dir;
  const std::string project = engine_probe::arg_string(a, "project_id");
  // Capturing by reference is enough because typed() calls the lambda before this handler returns.
  return typed([&] { return run_json(cons::run_consolidation(ctx.db(), project, options)); });
});

ProbeRegistration r_undo("undo_consolidation", [](const Json& a, ProbeContext& ctx) {
  const std::int64_t run_id = engine_probe::arg_int(a, "run_id");
  return typed([&] {
    const cons::UndoResult undo = cons::undo_consolidation(ctx.db(), run_id);
    // already_undone is passed on as a plain field, so that state is reported in the normal answer
    // beside the lists of what was changed.
    return Json{{"run_id", undo.run_id},
                {"facts_restored", undo.facts_restored},
                {"abstractions_removed", undo.abstractions_removed},
                {"conflicts_reopened", undo.conflicts_reopened},
                {"already_undone", undo.already_undone}};
  });
});

ProbeRegistration r_report("write_report", [](const Json& a, ProbeContext&) {
  // The run comes from the request and not from the database, so a report can be made for a record
  // that was never stored.
  const cons::ConsolidationRun run = run_from(engine_probe::arg_value(a, "run"));
  const std::string dir = engine_probe::arg_string(a, "report_dir");
  // Braced initialisers are evaluated left to right, so the report is written before its text is
  // rendered for the answer. Errors are not wrapped here and go to the caller.
  return Json{{"path", cons::write_report(run, dir).string()}, {"text", cons::report_text(run)}};
});

ProbeRegistration r_synthesize("synthesize_abstraction", [](const Json& a, ProbeContext& ctx) {
  // "members": [{"id", "text", "embedding"?}] in plan order.
  std::vector<store::Routable> members;
  for (const Json& m : engine_probe::arg_value(a, "members")) {
    store::Routable r;
    // The kind is fixed, as the members in the request carry only id, text and perhaps an
    // embedding.
    r.kind = "fact";
    r.id = engine_probe::arg_int(m, "id");
    r.text = engine_probe::arg_string(m, "text");
    // Without the key the embedding keeps its default; with it, the value must be a list of
    // numbers.
    if (m.contains("embedding")) r.embedding = doubles(m["embedding"], "embedding");
    members.push_back(std::move(r));
  }
  // The addresses are taken in a second loop, once members is complete. Taking them while it still
  // grows would leave dangling pointers whenever push_back moved the elements to new storage.
  std::vector<const store::Routable*> pointers;
  for (const auto& r : members) pointers.push_back(&r);
  const auto [text, ids] = cons::synthesize_abstraction(pointers, ctx.model(), engine_probe::arg_config(a));
  // The prompt is built by a separate call on the same pointers, not recorded from the model call
  // above, so it shows the text for these members in this order.
  return Json{{"abstraction", text}, {"member_ids", ids}, {"prompt", cons::consolidation_prompt(pointers)}};
});

ProbeRegistration r_type("type_relation", [](const Json& a, ProbeContext&) {
  return Json(cons::type_relation(engine_probe::arg_string(a, "relation")));
});

ProbeRegistration r_canonical("canonicalize_entity", [](const Json& a, ProbeContext& ctx) {
  // "vector": what the embedder answers for the subject; the answer also
  // says whether it was asked.
  const std::vector<double> vector = doubles(engine_probe::arg_value(a, "vector"), "vector");
  int embed_calls = 0;
  engine::memory::llm::EmbedFn embed;
  embed.one = [&](const std::string&) {
    ++embed_calls;
    return vector;
  };
  // The 0.85 applies only when tau is absent; a tau that is present has to be a number.
  const double tau = a.contains("tau") ? engine_probe::arg_number(a, "tau") : 0.85;
  const std::string key = cons::canonicalize_entity(ctx.db(), engine_probe::arg_string(a, "project_id"),
                                                    engine_probe::arg_string(a, "subject"), embed, tau);
  // An embed_calls of 0 shows that the key was settled without asking for a vector.
  return Json{{"key", key}, {"embed_calls", embed_calls}};
});

ProbeRegistration r_contradiction("is_real_contradiction", [](const Json& a, ProbeContext&) {
  // "active": the stored vector (packed as the store packs it) or "blob_hex".
  std::string blob;
  // If both forms are given, blob_hex wins and "active" is not read.
  if (a.contains("blob_hex")) {
    const std::string hex = engine_probe::arg_string(a, "blob_hex");
    // An even length guarantees that each step below takes two digits and never a lone last one.
    if (hex.size() % 2) throw BadArgument("blob_hex must have an even length");
    // Each pair of digits becomes one byte: "0aff" gives 0x0a, then 0xff. An empty text gives an
    // empty blob, which makes it possible to try blobs of sizes that the packed form would not
    // produce.
    for (std::size_t i = 0; i < hex.size(); i += 2) blob.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  } else {
    blob = engine::memory::store::pack_embedding(doubles(engine_probe::arg_value(a, "active"), "active"));
  }
  // The new vector is needed in both forms; only the stored side has a choice.
  const std::vector<double> vec = doubles(engine_probe::arg_value(a, "new_vec"), "new_vec");
  const double tau = a.contains("tau") ? engine_probe::arg_number(a, "tau") : 0.45;
  return Json(cons::is_real_contradiction(blob, vec, tau));
});

ProbeRegistration r_gpu("gpu_is_idle", [](const Json& a, ProbeContext&) {
  // A missing threshold means 20 percent, while one that is given must be numeric.
  const double threshold = a.contains("threshold_percent") ? engine_probe::arg_number(a, "threshold_percent") : 20.0;
  return Json(engine::hardware::gpu_is_idle(threshold));
});

}  // namespace
