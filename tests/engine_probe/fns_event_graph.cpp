// Event graph: its tables, mentions and block keys, the pair rules,
// candidates and decisions, canonical events and the distinct count.
// Database functions need --db. A block key is given and returned as an
// object with the key's field names ("tokens" a list); sets come back as
// sorted lists.
#include "engine_probe/probe.hpp"

#include "engine_probe/event_graph_json.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace eg = engine::memory::entities;

// A missing key and a JSON null both give nullopt, so a table may leave a field out or write null
// with the same effect. An empty string stays a present value. Numbers, lists and other non-text
// values throw BadArgument instead of being turned into text.
std::optional<std::string> text_field(const Json& o, const char* name) {
  const auto it = o.find(name);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw engine_probe::BadArgument(std::string(name) + " must be text");
  return it->get<std::string>();
}

// Starts from a default BlockKey and overwrites the fields that the object gives, so {} yields the
// key as its type constructs it. Keys of the object that are not looked up here are ignored
// without an error, which means a misspelt field name acts like an absent one.
eg::BlockKey key_arg(const Json& args, const std::string& name) {
  const Json& o = engine_probe::arg_value(args, name);
  if (!o.is_object()) throw engine_probe::BadArgument(name + " must be an object");
  eg::BlockKey k;
  // No check that "tokens" is a list is made here. A null has no elements to iterate and so adds
  // nothing, while an element that is not text makes the JSON library's get throw its own type
  // error, not BadArgument.
  if (const auto it = o.find("tokens"); it != o.end())
    for (const auto& t : *it) k.tokens.insert(t.get<std::string>());
  k.event_type = text_field(o, "event_type");
  // A whole number is accepted as well as a real: 3 is stored as 3.0. Null leaves the value unset,
  // which differs from giving 0.
  if (const auto it = o.find("value_num"); it != o.end() && !it->is_null()) k.value_num = it->get<double>();
  k.unit = text_field(o, "unit");
  k.t_valid = text_field(o, "t_valid");
  k.entity = text_field(o, "entity");
  k.quote = text_field(o, "quote");
  k.predicate = text_field(o, "predicate");
  k.session_id = text_field(o, "session_id");
  if (const auto it = o.find("fl_event_id"); it != o.end() && !it->is_null()) k.fl_event_id = it->get<std::int64_t>();
  return k;
}

// Shared by rule_decide_coref and run_p40_pipeline, so both report their decisions under the same
// three names.
Json counts_json(const eg::DecisionCounts& c) {
  return Json{{"same", c.same}, {"different", c.different}, {"insufficient", c.insufficient}};
}

// The registration is a namespace-scope object, constructed with its name and the lambda; the
// database is touched when the lambda runs. A null answer means the schema call returned, since it
// has no result of its own.
ProbeRegistration r_schema("apply_event_graph_schema", [](const Json&, ProbeContext& ctx) {
  eg::apply_event_graph_schema(ctx.db());
  return Json(nullptr);
});

ProbeRegistration r_project("project_mentions_from_ledger", [](const Json&, ProbeContext& ctx) {
  return Json(eg::project_mentions_from_ledger(ctx.db()));
});

ProbeRegistration r_key("_mention_block_key", [](const Json& a, ProbeContext& ctx) {
  const auto key = eg::_mention_block_key(ctx.db(), engine_probe::arg_int(a, "mention_id"));
  // Null says that no key came back for the mention, which a caller can tell from a key whose
  // fields are empty.
  return key ? engine_probe::block_key_json(*key) : Json(nullptr);
});

ProbeRegistration r_block("block_compatible", [](const Json& a, ProbeContext&) {
  // Both keys come from the arguments, so the pair rule can be tried without a database. The
  // answer is the list [ok, reason].
  const auto [ok, reason] = eg::block_compatible(key_arg(a, "a"), key_arg(a, "b"));
  return Json::array({ok, reason});
});

ProbeRegistration r_label("rule_label_pair", [](const Json& a, ProbeContext&) {
  // Same two arguments as block_compatible, but the answer has three places: label, confidence,
  // reason. Tables depend on that order.
  const auto [label, confidence, reason] = eg::rule_label_pair(key_arg(a, "a"), key_arg(a, "b"));
  return Json::array({label, confidence, reason});
});

// The event graph reads its day pieces more strictly than the store does.
ProbeRegistration r_days("event_graph._days_apart", [](const Json& a, ProbeContext&) {
  // The prefixed name keeps this apart from the plain _days_apart registered with the fact-store
  // functions, which calls the ledger's own version.
  return Json(eg::_days_apart(engine_probe::arg_opt_string(a, "a"), engine_probe::arg_opt_string(a, "b")));
});

ProbeRegistration r_candidates("generate_coref_candidates", [](const Json& a, ProbeContext& ctx) {
  // The default of 5000 applies when max_pairs is absent. An explicit null counts as present and
  // goes to arg_int.
  const std::int64_t cap = a.contains("max_pairs") ? engine_probe::arg_int(a, "max_pairs") : 5000;
  return Json(eg::generate_coref_candidates(ctx.db(), cap));
});

ProbeRegistration r_decide("rule_decide_coref", [](const Json& a, ProbeContext& ctx) {
  // As with max_pairs, the default is chosen by absence: without min_same_conf the threshold is
  // 0.85.
  const double threshold = a.contains("min_same_conf") ? engine_probe::arg_number(a, "min_same_conf") : 0.85;
  return counts_json(eg::rule_decide_coref(ctx.db(), threshold));
});

ProbeRegistration r_materialize("materialize_canonical_events", [](const Json&, ProbeContext& ctx) {
  return Json(eg::materialize_canonical_events(ctx.db()));
});

ProbeRegistration r_pipeline("run_p40_pipeline", [](const Json& a, ProbeContext& ctx) {
  const auto r = eg::run_p40_pipeline(ctx.db(), engine_probe::arg_bool(a, "project_from_ledger", false));
  // "decisions" is a nested object while the other entries hold the pipeline's values directly.
  return Json{{"mentions_new", r.mentions_new},
              {"candidates_new", r.candidates_new},
              {"decisions", counts_json(r.decisions)},
              {"canonical_new", r.canonical_new},
              {"feed", r.feed}};
});

ProbeRegistration r_members("graph_has_members", [](const Json&, ProbeContext& ctx) {
  return Json(eg::graph_has_members(ctx.db()));
});

// The return type is spelled out because the body returns both nullptr and Json objects, and a
// lambda cannot deduce one type from the two.
ProbeRegistration r_count("graph_count_distinct", [](const Json& a, ProbeContext& ctx) -> Json {
  std::optional<std::vector<std::string>> set;
  // An absent or null entity_set stays nullopt, but [] becomes a present, empty vector, so the two
  // reach graph_count_distinct as different arguments.
  if (const auto it = a.find("entity_set"); it != a.end() && !it->is_null()) set = it->get<std::vector<std::string>>();
  try {
    const auto r = eg::graph_count_distinct(ctx.db(), engine_probe::arg_opt_string(a, "entity_like"), set,
                                            engine_probe::arg_opt_string(a, "t0"), engine_probe::arg_opt_string(a, "t1"),
                                            engine_probe::arg_opt_string(a, "project_id"));
    // Null stands for "no result" and must stay distinct from an object whose count is 0.
    if (!r) return nullptr;
    return Json{{"count", r->count}, {"ids", r->ids}, {"ledger_ids", r->ledger_ids}};
  } catch (const engine::memory::fact_ledger::TenantScopeError& e) {
    // A tenant-scope refusal becomes an ordinary answer that a table can expect; exceptions of
    // other types leave the lambda.
    return Json{{"error", "TenantScopeError"}, {"message", e.what()}};
  }
});

// Stricter than the direct read of entity_set in graph_count_distinct: a wrong shape is reported
// as BadArgument with the argument's name. Absent and null give nullopt, [] gives an empty vector.
std::optional<std::vector<std::string>> opt_texts(const Json& a, const char* name) {
  const auto it = a.find(name);
  if (it == a.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw engine_probe::BadArgument(std::string(name) + " must be a list of texts");
  std::vector<std::string> out;
  for (const auto& t : *it) {
    // One element that is not text rejects the whole list, so a partly read list is never
    // returned.
    if (!t.is_string()) throw engine_probe::BadArgument(std::string(name) + " must be a list of texts");
    out.push_back(t.get<std::string>());
  }
  return out;
}

// std::set already iterates in ascending order, so copying it into a vector gives a stable array.
// The order compares character codes: "Zoo" comes before "apple".
Json sorted(const std::set<std::string>& s) { return Json(std::vector<std::string>(s.begin(), s.end())); }

// The graph's own token and category readers (the store has `_tokens` too).
ProbeRegistration r_tokens("event_graph._tokens", [](const Json& a, ProbeContext&) {
  return sorted(eg::_tokens(engine_probe::arg_opt_string(a, "text")));
});

ProbeRegistration r_hints("event_graph._category_hints", [](const Json& a, ProbeContext&) {
  return sorted(eg::_category_hints(engine_probe::arg_opt_string(a, "entity_like"), opt_texts(a, "entity_set")));
});

ProbeRegistration r_surface("event_graph._surface_in_category", [](const Json& a, ProbeContext&) {
  // Here absent, null and [] all end as an empty hint set, unlike entity_set in _category_hints,
  // where the difference is passed on.
  const auto hints = opt_texts(a, "hints").value_or(std::vector<std::string>{});
  return Json(eg::_surface_in_category(engine_probe::arg_opt_string(a, "surface"),
                                       std::set<std::string>(hints.begin(), hints.end())));
});

ProbeRegistration r_content("is_content_entity", [](const Json& a, ProbeContext&) {
  return Json(eg::is_content_entity(engine_probe::arg_opt_string(a, "s")));
});

}  // namespace
