// The commit tail of the fact-ledger writers: transcript, value and reply
// helpers of session ingest, span-binding certificates, precision repair,
// the read-side anchor index, the number-anchor census and the witness
// deficit. Database functions need --db.
#include "engine_probe/probe.hpp"

#include "quillmere/sqlite_compat.hpp"
#include "tessary_orvo/memory/fact_ingest/ingest_helpers.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace fi = tessary_orvo::memory::fact_ingest;

template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::optional<std::string> opt_text_arg(const Json& a, const std::string& name) {
  return engine_probe::arg_opt_string(a, name);
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

ProbeRegistration r_split_turns("split_turns", [](const Json& a, ProbeContext&) {
  Json out = Json::array();
  for (const auto& t : fi::split_turns(view(opt_text_arg(a, "raw_text")))) out.push_back(Json::array({t.role, t.content}));
  return out;
});

ProbeRegistration r_normalize_value("normalize_value", [](const Json& a, ProbeContext&) {
  const auto it = a.find("text");
  const auto v = fi::normalize_value(it == a.end() ? nlohmann::json(nullptr) : nlohmann::json::parse(it->dump()));
  return Json::array({opt_json(v.number), opt_json(v.unit)});
});

ProbeRegistration r_habitual_frequency("habitual_frequency", [](const Json& a, ProbeContext&) {
  const auto f = fi::habitual_frequency(view(opt_text_arg(a, "text")));
  return f ? Json::array({f->times, f->period}) : Json(nullptr);
});

ProbeRegistration r_is_habitual("is_habitual", [](const Json& a, ProbeContext&) {
  return Json(fi::is_habitual(view(opt_text_arg(a, "text"))));
});

ProbeRegistration r_parse_llm_json("parse_llm_json", [](const Json& a, ProbeContext&) {
  return fi::parse_llm_json(view(opt_text_arg(a, "raw")));
});

ProbeRegistration r_conjunction_hint("conjunction_hint", [](const Json& a, ProbeContext&) {
  const auto cap = a.contains("cap") ? engine_probe::arg_int(a, "cap") : 8;
  return Json(fi::conjunction_hint(view(opt_text_arg(a, "text")), cap));
});

ProbeRegistration r_valid_row("_valid_row", [](const Json& a, ProbeContext&) {
  const auto it = a.find("r");
  return Json(fi::_valid_row(it == a.end() ? Json(nullptr) : *it));
});

ProbeRegistration r_locate_turn("_locate_turn", [](const Json& a, ProbeContext& ctx) {
  std::vector<std::int64_t> ids;
  for (const auto& id : engine_probe::arg_value(a, "turn_ids")) {
    if (!id.is_number_integer()) throw engine_probe::BadArgument("turn_ids must hold integers");
    ids.push_back(id.get<std::int64_t>());
  }
  const auto [id, role] = fi::_locate_turn(ctx.db(), opt_text_arg(a, "sid").value_or(""),
                                           engine_probe::arg_string(a, "quote"), ids);
  return Json::array({opt_json(id), opt_json(role)});
});

ProbeRegistration r_canon("_canon", [](const Json& a, ProbeContext& ctx) {
  return Json(fi::_canon(ctx.db(), engine_probe::arg_string(a, "entity"),
                         opt_text_arg(a, "project_id").value_or("default")));
});

}  // namespace
