// Answer evidence: the certificate evidence and its numeric-integrity and
// coverage parts (--db), the entity-candidate features, and the mention
// collapse with its collision-gated sum.
//
// An anchor argument is an object with the anchor's fields ("value",
// "unit_shape", "source_span" [start, end], "turn_id", "raw", "raw_context",
// "role", "disposition" (default "indexed"), "session_date", "session_id").
// A refused project answers {"error": "TenantScopeError", "message": ...};
// a refused bound {"error": "LocalEvidenceError", "message": ...}.
#include "engine_probe/probe.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/plans/answer_evidence/certificate_evidence.hpp"
#include "engine/memory/plans/answer_evidence/coverage_scope.hpp"
#include "engine/memory/plans/answer_evidence/entity_candidate.hpp"
#include "engine/memory/plans/answer_evidence/mention_collapse.hpp"
#include "engine/memory/plans/answer_evidence/numeric_integrity.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

using engine_probe::arg_bool;
using engine_probe::arg_opt_string;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace ae = engine::memory::answer_evidence;
namespace mc = engine::memory::answer_evidence::mention_collapse;

// Runs a probe function's body and turns the two refusals into an ordinary answer object, so that
// a refused project can be compared like any other result. Whatever else is thrown, a BadArgument
// from the argument readers for instance, passes through unchanged. Reading the arguments and
// calling the engine both belong inside `fn`, since only what runs there is caught.
Json typed(const std::function<Json()>& fn) {
  try {
    return fn();
  } catch (const engine::memory::fact_ledger::TenantScopeError& e) {
    return Json{{"error", "TenantScopeError"}, {"message", e.what()}};
  } catch (const ae::LocalEvidenceError& e) {
    return Json{{"error", "LocalEvidenceError"}, {"message", e.what()}};
  }
}

// A missing list and a null one both come back empty, so the engine function cannot tell them
// apart. Order and duplicates are kept: [7, 3, 7] stays 7, 3, 7.
std::vector<std::int64_t> ids_arg(const Json& args, const std::string& name) {
  std::vector<std::int64_t> ids;
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return ids;
  if (!it->is_array()) throw engine_probe::BadArgument(name + " must be a list");
  for (const auto& id : *it) {
    // Without this check the JSON library would convert a fraction silently, and 3.7 would look up
    // id 3. A number written as 3.0 is refused as well, because it is parsed as floating point.
    if (!id.is_number_integer()) throw engine_probe::BadArgument(name + " must hold integers");
    ids.push_back(id.get<std::int64_t>());
  }
  return ids;
}

// Keeps "not given" apart from zero: a missing or null argument is nullopt, while 0 is passed on
// as a real number. An absence target of 0 depends on that difference.
std::optional<double> opt_number(const Json& args, const std::string& name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return engine_probe::arg_number(args, name);
}

// The fallback stands in for a missing or null argument only; an explicit 0, say for a tolerance,
// is used as given.
double number_or(const Json& args, const std::string& name, double fallback) {
  return opt_number(args, name).value_or(fallback);
}

// Has three outcomes that callers pass on: nullopt for a missing or null list, an empty vector for
// [], and otherwise the strings in their order. Returning an empty vector for null would turn "no
// list given" into "a list of nothing".
std::optional<std::vector<std::string>> opt_strings(const Json& args, const std::string& name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw engine_probe::BadArgument(name + " must be a list");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) throw engine_probe::BadArgument(name + " must hold strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Drops the distinction opt_strings makes: missing, null and [] all give the empty set. Duplicates
// collapse, so ["s2", "s1", "s2"] becomes {"s1", "s2"}.
std::set<std::string> string_set(const Json& args, const std::string& name) {
  const auto list = opt_strings(args, name);
  return list ? std::set<std::string>(list->begin(), list->end()) : std::set<std::string>{};
}

// Builds one anchor for the mention functions. `value` has no fallback here, the plain text fields
// fall back to "" and the role to "user", while unit_shape and session_date stay optional so that
// their absence reaches the engine.
mc::IndexedAnchor anchor_arg(const Json& a) {
  if (!a.is_object()) throw engine_probe::BadArgument("an anchor must be an object");
  mc::IndexedAnchor anchor;
  anchor.value = engine_probe::arg_number(a, "value");
  anchor.unit_shape = arg_opt_string(a, "unit_shape");
  // A missing or null span leaves the anchor type's own default in place. Otherwise the first two
  // elements are taken, so [4, 9] gives 4 and 9; at() throws on a shorter list instead of reading
  // past its end, and further elements are ignored.
  if (const auto it = a.find("source_span"); it != a.end() && !it->is_null())
    anchor.source_span = {it->at(0).get<std::int64_t>(), it->at(1).get<std::int64_t>()};
  anchor.turn_id = arg_opt_string(a, "turn_id").value_or("");
  anchor.role = arg_opt_string(a, "role").value_or("user");
  anchor.session_date = arg_opt_string(a, "session_date");
  anchor.raw_context = arg_opt_string(a, "raw_context").value_or("");
  anchor.disposition = arg_opt_string(a, "disposition").value_or("indexed");
  anchor.raw = arg_opt_string(a, "raw").value_or("");
  anchor.session_id = arg_opt_string(a, "session_id").value_or("");
  return anchor;
}

// The set is already sorted, so the answer lists its strings in ascending order and a test can
// compare it with a fixed list.
Json text_set(const std::set<std::string>& s) { return Json(std::vector<std::string>(s.begin(), s.end())); }

const ProbeRegistration certificate("collect_certificate_evidence", [](const Json& a, ProbeContext& ctx) {
  return typed([&] {
    ae::CertificateEvidenceRequest r;
    r.route = engine_probe::arg_string(a, "route");
    r.recovered = arg_bool(a, "recovered", false);
    r.cited_ids = ids_arg(a, "cited_ids");
    r.operation = arg_opt_string(a, "operation");
    r.reference_date = arg_opt_string(a, "reference_date");
    r.question = arg_opt_string(a, "question").value_or("");
    r.unit_shape = arg_opt_string(a, "unit_shape");
    r.scope_completeness = arg_opt_string(a, "scope_completeness");
    r.absence_target = opt_number(a, "absence_target");
    // Passed on as an optional: a null list and [] are different requests.
    r.scope_session_ids = opt_strings(a, "scope_session_ids");
    r.scope_entity = arg_opt_string(a, "scope_entity").value_or("");
    r.population_closed = arg_bool(a, "population_closed", false);
    // A missing key keeps the request's own default project, whereas a key that is present but
    // null sets the empty string. Testing with contains() is what keeps these two cases apart.
    if (a.contains("project_id")) r.project_id = arg_opt_string(a, "project_id").value_or("");
    if (a.contains("surface")) r.surface = engine_probe::arg_string(a, "surface");
    // The plan is handed over as raw JSON, with no check of its shape here; null counts as not
    // given.
    if (const auto it = a.find("execution_plan"); it != a.end() && !it->is_null()) r.execution_plan = *it;
    // The answer travels beside the request and stays optional, so a missing answer arrives as
    // nullopt and not as empty text.
    const auto e = ae::collect_certificate_evidence(ctx.db(), arg_opt_string(a, "answer"), r);
    return Json{{"features", e.features},
                {"coverage", e.coverage},
                {"local_reasons", e.local_reasons},
                {"scope_session_ids", e.scope_session_ids}};
  });
});

const ProbeRegistration integrity("collect_numeric_integrity", [](const Json& a, ProbeContext& ctx) {
  // The options are filled by position, and several neighbours are optional strings, so swapping
  // two of them would still compile. Keep the order in step with the struct.
  const auto r = ae::collect_numeric_integrity(
      ctx.db(), arg_opt_string(a, "answer"), ids_arg(a, "support_ids"),
      ae::NumericIntegrityOptions{arg_opt_string(a, "operation"), arg_opt_string(a, "question").value_or(""),
                                  arg_opt_string(a, "unit_shape"), arg_opt_string(a, "scope_completeness"),
                                  opt_number(a, "absence_target")});
  return Json{{"features", r.features}, {"local_reasons", r.local_reasons}};
});

const ProbeRegistration raw_derivable("_raw_derivable", [](const Json& a, ProbeContext&) {
  // The values are converted to doubles, so [2, 3.5] becomes 2.0 and 3.5, and a non-number in the
  // list throws. support_count is a separate argument and need not equal the length of the list.
  return ae::_raw_derivable(engine_probe::arg_string(a, "operation"), engine_probe::arg_number(a, "target"),
                            engine_probe::arg_value(a, "values").get<std::vector<double>>(),
                            engine_probe::arg_int(a, "support_count"));
});

const ProbeRegistration close_fn("_close", [](const Json& a, ProbeContext&) {
  return ae::_close(engine_probe::arg_number(a, "left"), engine_probe::arg_number(a, "right"),
                    number_or(a, "eps", 1e-06));
});

// Exposes the evidence tokenizer; the one in mention_collapse has the same function name and is
// therefore registered with a prefix.
const ProbeRegistration evidence_tokens("_tokens", [](const Json& a, ProbeContext&) {
  return text_set(ae::_tokens(arg_opt_string(a, "value")));
});

const ProbeRegistration scope("coverage_scope_sessions", [](const Json& a, ProbeContext& ctx) {
  return typed([&] {
    // Here a missing key means the project "default", while an explicit null is passed on as no
    // project at all. A test of the unscoped case must therefore send null, not leave the key out.
    const std::optional<std::string> project = a.contains("project_id") ? arg_opt_string(a, "project_id")
                                                                        : std::optional<std::string>("default");
    return text_set(ae::coverage_scope_sessions(ctx.db(), ids_arg(a, "cited_ids"),
                                                arg_opt_string(a, "entity").value_or(""),
                                                opt_strings(a, "explicit"), project));
  });
});

const ProbeRegistration completeness("completeness_counts", [](const Json& a, ProbeContext& ctx) {
  // Missing session ids become an empty set, and the call is still made with it. The answer is a
  // list read by position: complete, total, reasons.
  const auto c = ae::completeness_counts(ctx.db(), string_set(a, "session_ids"));
  return Json::array({c.complete, c.total, c.reasons});
});

const ProbeRegistration role("_role_complete", [](const Json& a, ProbeContext& ctx) {
  const auto r = ae::_role_complete(ctx.db(), string_set(a, "session_ids"), arg_opt_string(a, "entity").value_or(""));
  return Json::array({r.first, r.second});
});

const ProbeRegistration plane("assistant_plane_available", [](const Json& a, ProbeContext& ctx) {
  return typed([&] {
    const std::optional<std::string> project = a.contains("project_id") ? arg_opt_string(a, "project_id")
                                                                        : std::optional<std::string>("default");
    // The string is held in a local because the string_view below only points at its characters,
    // so it has to outlive the call.
    const auto unit = arg_opt_string(a, "unit");
    return Json(ae::assistant_plane_available(ctx.db(), arg_opt_string(a, "entity").value_or(""),
                                              unit ? std::optional<std::string_view>(*unit) : std::nullopt, project));
  });
});

// "vectors" embeds (see arg_vectors; a missing text fails too); "cosine"
// is what the cosine function answers (a number), or "raise" for one that
// fails.
const ProbeRegistration candidate("candidate_features", [](const Json& a, ProbeContext&) {
  ae::CandidateQuery q;
  q.query = arg_opt_string(a, "query").value_or("");
  q.semantic_query = arg_opt_string(a, "semantic_query");
  // Without vectors embed_fn stays unset, which lets a test drive the path that has no embedder.
  if (auto embed = engine_probe::arg_vectors(a))
    q.embed_fn = [embed](const std::string& text) {
      auto v = embed(text);
      // embed_fn returns a plain vector and has no way to say "none", so a text without a vector
      // is reported by throwing.
      if (!v) throw std::runtime_error("no vector");
      return *v;
    };
  if (const auto it = a.find("cosine"); it != a.end() && !it->is_null()) {
    // Any string selects the failing function, not just "raise". A number is read once, while the
    // query is built, and is then the answer for every pair of vectors: with 0.8, even two
    // identical vectors score 0.8.
    if (it->is_string())
      q.cosine_fn = [](const std::vector<double>&, const std::vector<double>&) -> double {
        throw std::runtime_error("cosine failed");
      };
    else
      q.cosine_fn = [c = engine_probe::arg_number(a, "cosine")](const std::vector<double>&,
                                                                 const std::vector<double>&) { return c; };
  }
  q.attribute_match = arg_bool(a, "attribute_match", false);
  q.external_member = arg_bool(a, "external_member", false);
  q.entity_qualifier_match = arg_bool(a, "entity_qualifier_match", false);
  q.quote_qualifier_match = arg_bool(a, "quote_qualifier_match", false);
  q.pronoun = arg_bool(a, "pronoun", false);
  q.semantic_similarity = opt_number(a, "semantic_similarity");
  const auto c = ae::candidate_features(engine_probe::arg_string(a, "value"), q);
  // The flags are taken from the returned candidate, not from the query, so the answer shows what
  // the engine made of them.
  return Json{{"value", c.value},
              {"exact", c.exact},
              {"containment", c.containment},
              {"token_overlap", c.token_overlap},
              {"stem_overlap", c.stem_overlap},
              {"semantic_similarity", c.semantic_similarity},
              {"attribute_match", c.attribute_match},
              {"external_member", c.external_member},
              {"entity_qualifier_match", c.entity_qualifier_match},
              {"quote_qualifier_match", c.quote_qualifier_match},
              {"pronoun", c.pronoun}};
});

const ProbeRegistration segment("local_segment", [](const Json& a, ProbeContext&) {
  return mc::local_segment(arg_opt_string(a, "text"), engine_probe::arg_int(a, "start"), engine_probe::arg_int(a, "end"));
});

const ProbeRegistration retell("normalize_retell_text", [](const Json& a, ProbeContext&) {
  return mc::normalize_retell_text(arg_opt_string(a, "text"));
});

const ProbeRegistration overlap("lexical_overlap", [](const Json& a, ProbeContext&) {
  return mc::lexical_overlap(arg_opt_string(a, "a"), arg_opt_string(a, "b"));
});

const ProbeRegistration collapse_tokens("mention_collapse._tokens", [](const Json& a, ProbeContext&) {
  return text_set(mc::_tokens(arg_opt_string(a, "text")));
});

const ProbeRegistration identity("mention_identity", [](const Json& a, ProbeContext&) {
  // The two overlap thresholds default independently, so overriding one leaves the other at the
  // engine's constant.
  const auto r = mc::mention_identity(anchor_arg(engine_probe::arg_value(a, "a")),
                                      anchor_arg(engine_probe::arg_value(a, "b")),
                                      number_or(a, "overlap_min", mc::DEFAULT_OVERLAP),
                                      number_or(a, "overlap_min_unitless", mc::DEFAULT_OVERLAP_UNITLESS),
                                      number_or(a, "value_eps", mc::DEFAULT_VALUE_EPS));
  return Json::array({r.proven, r.overlap, r.reason});
});

const ProbeRegistration collapse("collapse_mentions", [](const Json& a, ProbeContext&) {
  std::vector<mc::IndexedAnchor> anchors;
  // Anchors keep the order in which they were given. One that is not an object throws before
  // anything is collapsed.
  for (const auto& item : engine_probe::arg_value(a, "anchors")) anchors.push_back(anchor_arg(item));
  return mc::collapse_mentions(anchors, number_or(a, "overlap_min", mc::DEFAULT_OVERLAP),
                               number_or(a, "overlap_min_unitless", mc::DEFAULT_OVERLAP_UNITLESS),
                               number_or(a, "value_eps", mc::DEFAULT_VALUE_EPS),
                               arg_bool(a, "abstain_if_ambiguous", true))
      .to_dict();
});

const ProbeRegistration gated("aggregate_sum_collision_gated", [](const Json& a, ProbeContext&) {
  const auto unit = arg_opt_string(a, "unit_shape");
  // The turns go to the engine as raw JSON and do not pass through anchor_arg, so none of its
  // defaults apply. No value_eps is read here, unlike in collapse_mentions.
  return mc::aggregate_sum_collision_gated(engine_probe::arg_value(a, "scope_turns"),
                                           unit ? std::optional<std::string_view>(*unit) : std::nullopt,
                                           arg_opt_string(a, "session_id").value_or("d2"),
                                           number_or(a, "overlap_min", mc::DEFAULT_OVERLAP),
                                           number_or(a, "overlap_min_unitless", mc::DEFAULT_OVERLAP_UNITLESS));
});

const ProbeRegistration hot_path("hot_path_collision_sum", [](const Json& a, ProbeContext& ctx) {
  const auto unit = arg_opt_string(a, "unit_shape");
  // Works from the database and the support ids instead of turns given in the call. It fails
  // closed on a missing scope unless told otherwise, reads a value tolerance but no overlap
  // thresholds, and has its own default session id, "hot-d2" where the gated sum uses "d2".
  const auto r = mc::hot_path_collision_sum(ctx.db(), arg_opt_string(a, "answer"), ids_arg(a, "support_ids"),
                                            unit ? std::optional<std::string_view>(*unit) : std::nullopt,
                                            arg_bool(a, "fail_closed_if_no_scope", true),
                                            arg_opt_string(a, "session_id").value_or("hot-d2"),
                                            number_or(a, "value_eps", mc::DEFAULT_VALUE_EPS));
  return Json::array({r.first, r.second});
});

}  // namespace
