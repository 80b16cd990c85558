// The ledger read path over a core database (--db): route_question (strict
// or not, with the decisions of --decisions or this machine's engine),
// stamp_route_tier, coverage_check with _norm and _cos, resolve_entity_set
// and _typed_refine. An engine error answers {"error": its kind
// ("TenantScopeError", "InvalidRefusalReason", ...), "message": ...}.
//
// Embeddings: an optional "vectors" map (text -> list of reals, or the text
// "raise" for an embedding that fails; a text missing from it embeds to the
// empty vector); without it no embedding function is passed. Every embedded
// text is recorded and returned by read_path_embed_calls.
#include <memory>

#include "engine_probe/probe.hpp"
#include "engine_probe/scripted_embedder.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/answer/certified/coverage_check.hpp"
#include "engine/memory/answer/certified/entity_set.hpp"
#include "engine/memory/answer/certified/read_path.hpp"
#include "engine/memory/answer/certified/route_stamp.hpp"
#include "engine/memory/base/decisions/error_kinds.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace ce = engine::memory::certified;
using engine::memory::ledger_read::RouteResult;

// The list is a function-local static, built on the first call and shared by the probes in this
// file. Functions made by embed_arg append to it and read_path_embed_calls empties it, so texts
// from several probe calls pile up in call order until someone drains them.
Json& embed_calls() {
  static Json calls = Json::array();
  return calls;
}

// A missing or null "vectors" gives a null function, while an empty object gives a working one
// that answers each text with an empty vector. The two cases take different paths in the engine,
// so they must stay distinct.
ce::EmbedFn embed_arg(const Json& args) {
  const auto it = args.find("vectors");
  if (it == args.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw engine_probe::BadArgument("argument vectors must be an object");
  // The map is copied and then captured by value, so the returned function does not depend on how
  // long args lives.
  const Json vectors = *it;
  return [vectors](const std::string& text) -> std::vector<double> {
    // Recording comes before the lookup, so texts that are missing or whose embedding fails still
    // show up in the recorded calls.
    embed_calls().push_back(text);
    const auto v = vectors.find(text);
    if (v == vectors.end() || v->is_null()) return {};
    // Whatever the text says, a string entry makes the embedding fail; its content is not
    // compared. The throw happens while the engine is embedding, not while arguments are read, so
    // it exercises the engine's own handling of a failing embedder.
    if (v->is_string()) throw std::runtime_error("embedding failed");
    return engine_probe::vector_arg(*v, "vectors");
  };
}

template <class Fn>
Json engine_call(Fn&& fn) {
  // The BadArgument clause has to stay first, because catch clauses are tried in order and a
  // std::exception clause ahead of it could turn a malformed request into an engine answer. The
  // rethrow lets the probe's caller see the request error.
  try {
    return fn();
  } catch (const engine_probe::BadArgument&) {
    throw;
  } catch (const std::exception& e) {
    // std::current_exception keeps the exception's real type, which the base reference e does not
    // carry statically, so the kind can be told from it. The call works only inside the handler.
    return Json{{"error", engine::memory::decisions::error_kind_name(std::current_exception())},
                {"message", e.what()}};
  }
}

// An empty optional becomes an explicit null instead of a dropped key, so an answer keeps "" (a
// value) apart from null (no value).
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The set of keys is the same for each result. Only "recovered" loses a distinction: an unset
// value and false both come out as false, while the other optional fields show null when unset.
Json route_json(const RouteResult& r) {
  return Json{{"route", opt(r.route)},
              {"answer", opt(r.answer)},
              {"reason", opt(r.reason)},
              {"support_ids", opt(r.support_ids)},
              {"support_score", r.support_score},
              {"recovered", r.recovered.value_or(false)},
              {"zone", opt(r.zone)},
              {"certificate_reasons", opt(r.certificate_reasons)},
              {"tier", opt(r.tier)},
              {"surface", opt(r.surface)},
              {"refusal_code", opt(r.refusal_code)},
              {"remedy_class", opt(r.remedy_class)},
              {"confidence_score", opt(r.confidence_score)},
              {"confidence_formula_id", opt(r.confidence_formula_id)},
              {"confidence_reasons", opt(r.confidence_reasons)},
              {"confidence_meta", r.confidence_meta ? *r.confidence_meta : Json(nullptr)}};
}

// A missing key and an explicit null both give nullopt; a value of another type is refused with
// the key's name in the message.
std::optional<std::string> text_member(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw engine_probe::BadArgument(std::string(key) + " must be text or null");
  return it->get<std::string>();
}

// Reads back most of what route_json writes, so an earlier answer can serve as "rr".
// confidence_reasons and confidence_meta are not read and stay at their defaults.
RouteResult route_arg(const Json& args) {
  const Json& rr = engine_probe::arg_value(args, "rr");
  if (!rr.is_object()) throw engine_probe::BadArgument("rr must be an object");
  RouteResult r;
  r.route = text_member(rr, "route");
  r.answer = text_member(rr, "answer");
  r.reason = text_member(rr, "reason");
  r.zone = text_member(rr, "zone");
  r.tier = text_member(rr, "tier");
  r.surface = text_member(rr, "surface");
  r.refusal_code = text_member(rr, "refusal_code");
  r.remedy_class = text_member(rr, "remedy_class");
  r.confidence_formula_id = text_member(rr, "confidence_formula_id");
  // From here on a value of the wrong type is skipped, not refused: "support_score": "0.5" leaves
  // the default, whereas "route": 5 above throws BadArgument. The contains test must come before
  // the subscript, since rr is const and a missing key cannot be added.
  if (rr.contains("support_ids") && rr["support_ids"].is_array())
    r.support_ids = rr["support_ids"].get<std::vector<std::int64_t>>();
  if (rr.contains("certificate_reasons") && rr["certificate_reasons"].is_array())
    r.certificate_reasons = rr["certificate_reasons"].get<std::vector<std::string>>();
  if (rr.contains("support_score") && rr["support_score"].is_number()) r.support_score = rr["support_score"].get<double>();
  if (rr.contains("recovered") && rr["recovered"].is_boolean()) r.recovered = rr["recovered"].get<bool>();
  if (rr.contains("confidence_score") && rr["confidence_score"].is_number())
    r.confidence_score = rr["confidence_score"].get<double>();
  return r;
}

// Three cases are kept apart: no project_id gives "default", an explicit null gives nullopt, and a
// text gives that text. Reading the key through text_member alone would merge the first two.
std::optional<std::string> project_arg(const Json& args) {
  return args.contains("project_id") ? text_member(args, "project_id") : std::optional<std::string>("default");
}

Json meta_json(const ce::ResolveMeta& meta) {
  Json out = Json::object();
  for (const auto& [key, value] : meta) out[key] = value;
  return out;
}

const ProbeRegistration route_question("route_question", [](const Json& args, ProbeContext& ctx) {
  const Json& plan = engine_probe::arg_value(args, "plan");
  const auto embed = embed_arg(args);
  const bool strict = engine_probe::arg_bool(args, "strict", false);
  const auto surface = engine_probe::arg_opt_string(args, "surface");
  return engine_call([&] {
    // A deep copy taken before the call. plan refers to the request itself, so comparing the two
    // afterwards shows whether routing altered the caller's plan.
    const Json before = plan;
    Json out = route_json(ce::route_question(ctx.db(), plan, embed,
                                             {.strict = strict, .surface = surface,
                                              .engine_client = ctx.decision_client()}));
    // Added only when routing returns normally; when it throws, engine_call answers with the error
    // object, which has no such key.
    out["plan_unchanged"] = before == plan;
    return out;
  });
});

// Works on a hand-written route result and needs no database, so stamping can be tried on
// combinations that routing itself might not produce.
const ProbeRegistration stamp("stamp_route_tier", [](const Json& args, ProbeContext& ctx) {
  const RouteResult rr = route_arg(args);
  const bool strict = engine_probe::arg_bool(args, "strict", false);
  const auto surface = engine_probe::arg_opt_string(args, "surface");
  return engine_call([&] { return route_json(ce::stamp_route_tier(rr, strict, surface, ctx.decision_client())); });
});

const ProbeRegistration coverage("coverage_check", [](const Json& args, ProbeContext& ctx) {
  const std::string entity = engine_probe::arg_string(args, "entity");
  const auto t0 = engine_probe::arg_opt_string(args, "t0");
  const auto t1 = engine_probe::arg_opt_string(args, "t1");
  const auto embed = embed_arg(args);
  const auto pid = project_arg(args);
  return engine_call([&] {
    const auto v = ce::coverage_check(ctx.db(), entity, t0, t1, embed, pid, ctx.decision_client());
    return Json{{"covered", v.covered}, {"kind", v.kind}, {"entity", v.entity}, {"detail", v.detail}};
  });
});

const ProbeRegistration entity_set("resolve_entity_set", [](const Json& args, ProbeContext& ctx) {
  const std::string entity = engine_probe::arg_string(args, "query_entity");
  const auto embed = embed_arg(args);
  const bool with_meta = engine_probe::arg_bool(args, "with_meta", true);
  return engine_call([&] {
    // meta is declared ahead of the call because the options carry its address. With with_meta
    // false the engine gets a null pointer instead, and the answer's "meta" is an empty object.
    ce::ResolveMeta meta;
    const auto names = ce::resolve_entity_set(
        ctx.db(), entity, embed,
        {.event_type = engine_probe::arg_opt_string(args, "event_type"),
         .meta = with_meta ? &meta : nullptr,
         .attribute_anchors = engine_probe::arg_bool(args, "attribute_anchors", false),
         .project_id = project_arg(args),
         .engine_client = ctx.decision_client(),
         .external_authority_certified = engine_probe::arg_bool(args, "external_authority_certified", false)});
    return Json{{"names", names}, {"meta", meta_json(meta)}};
  });
});

const ProbeRegistration typed_refine("_typed_refine", [](const Json& args, ProbeContext& ctx) {
  const std::string etype = engine_probe::arg_string(args, "etype");
  const std::string ent = engine_probe::arg_string(args, "ent");
  const auto embed = embed_arg(args);
  return engine_call([&] {
    // Unlike resolve_entity_set there is no switch here: the meta pointer is always passed.
    ce::ResolveMeta meta;
    const auto names = ce::_typed_refine(ctx.db(), etype, ent, embed,
                                         {.meta = &meta, .project_id = project_arg(args),
                                          .engine_client = ctx.decision_client()});
    return Json{{"names", names}, {"meta", meta_json(meta)}};
  });
});

// Called without engine_call, so an exception would reach the probe's caller and not become an
// error answer. The same holds for _cos.
const ProbeRegistration norm("_norm", [](const Json& args, ProbeContext&) {
  return Json(ce::_norm(engine_probe::arg_opt_string(args, "s")));
});

const ProbeRegistration cosine("_cos", [](const Json& args, ProbeContext&) {
  return Json(ce::_cos(engine_probe::vector_arg(engine_probe::arg_value(args, "a"), "a"),
                       engine_probe::vector_arg(engine_probe::arg_value(args, "b"), "b")));
});

const ProbeRegistration calls("read_path_embed_calls", [](const Json&, ProbeContext&) {
  // The copy is made before the reset, so reading also clears: after embedding "a" and "b" the
  // first call answers ["a","b"] and an immediate second one []. Calling it before a scenario
  // drops leftovers of earlier probes.
  Json out = embed_calls();
  embed_calls() = Json::array();
  return out;
});

}  // namespace
