// The commit tail of the fact-ledger writers: transcript, value and reply
// helpers of session ingest, span-binding certificates, precision repair,
// the read-side anchor index, the number-anchor census and the witness
// deficit. Database functions need --db.
#include "engine_probe/probe.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/certification/anchor_coverage_index.hpp"
#include "engine/memory/facts/certification/anchor_index.hpp"
#include "engine/memory/facts/certification/binding_certificate.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/facts/certification/later_sentences.hpp"
#include "engine/memory/facts/certification/statement_words.hpp"
#include "engine/memory/facts/fact_ingest/ingest_helpers.hpp"
#include "engine/memory/base/readings/stated_values.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace fi = engine::memory::fact_ingest;
namespace cert = engine::memory::certification;

// An empty optional becomes null, so a pair or object built from it keeps its slot or member
// instead of losing it.
template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::optional<std::string> opt_text_arg(const Json& a, const std::string& name) {
  return engine_probe::arg_opt_string(a, name);
}

// Absent and null both mean "not given". A value that is present goes through arg_int, so its type
// is still checked, and 0 stays a real value.
std::optional<std::int64_t> opt_int_arg(const Json& a, const std::string& name) {
  const auto it = a.find(name);
  if (it == a.end() || it->is_null()) return std::nullopt;
  return engine_probe::arg_int(a, name);
}

// As with opt_int_arg, 0 is a value and not a missing one; functions that take value_num can
// therefore tell "no number" from zero.
std::optional<double> opt_number_arg(const Json& a, const std::string& name) {
  const auto it = a.find(name);
  if (it == a.end() || it->is_null()) return std::nullopt;
  return engine_probe::arg_number(a, name);
}

std::vector<std::int64_t> int_list(const Json& a, const std::string& name) {
  std::vector<std::int64_t> out;
  const auto& list = engine_probe::arg_value(a, name);
  if (!list.is_array()) throw engine_probe::BadArgument(name + " must be a list of integers");
  for (const auto& v : list) {
    // The test is on the JSON type, not on the numeric value: 3 passes, while 3.0 and true are
    // refused. An empty list is accepted, so callers that need a fixed length check the size
    // themselves.
    if (!v.is_number_integer()) throw engine_probe::BadArgument(name + " must be a list of integers");
    out.push_back(v.get<std::int64_t>());
  }
  return out;
}

// Writes a pair in every case: a span from 4 to 9 gives [4, 9], and one with neither end set gives
// [null, null].
Json span_json(const cert::Span& s) { return Json::array({opt_json(s.start), opt_json(s.end)}); }

// The view points into the caller's string and owns nothing. Passing a temporary directly in a
// call works, because the temporary lives until the end of that full expression; storing the view
// beyond it would leave it dangling.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Answers a list of [role, content] pairs, in the order split_turns returns the turns.
ProbeRegistration r_split_turns("split_turns", [](const Json& a, ProbeContext&) {
  Json out = Json::array();
  for (const auto& t : fi::split_turns(view(opt_text_arg(a, "raw_text")))) out.push_back(Json::array({t.role, t.content}));
  return out;
});

ProbeRegistration r_normalize_value("normalize_value", [](const Json& a, ProbeContext&) {
  const auto it = a.find("text");
  // The value is written out and parsed again to get a plain nlohmann::json from the probe's Json
  // type. An absent text is passed as null, and a number or list reaches normalize_value with its
  // JSON type intact.
  const auto v = engine::memory::readings::normalize_value(it == a.end() ? nlohmann::json(nullptr) : nlohmann::json::parse(it->dump()));
  return Json::array({opt_json(v.number), opt_json(v.unit)});
});

ProbeRegistration r_habitual_frequency("habitual_frequency", [](const Json& a, ProbeContext&) {
  const auto f = fi::habitual_frequency(view(opt_text_arg(a, "text")));
  // No frequency found is null; otherwise the pair holds the count first and the period second.
  return f ? Json::array({f->times, f->period}) : Json(nullptr);
});

ProbeRegistration r_is_habitual("is_habitual", [](const Json& a, ProbeContext&) {
  return Json(fi::is_habitual(view(opt_text_arg(a, "text"))));
});

ProbeRegistration r_parse_llm_json("parse_llm_json", [](const Json& a, ProbeContext&) {
  return fi::parse_llm_json(view(opt_text_arg(a, "raw")));
});

ProbeRegistration r_conjunction_hint("conjunction_hint", [](const Json& a, ProbeContext&) {
  // The cap falls back to 8 when the member is absent.
  const auto cap = a.contains("cap") ? engine_probe::arg_int(a, "cap") : 8;
  return Json(fi::conjunction_hint(view(opt_text_arg(a, "text")), cap));
});

ProbeRegistration r_valid_row("_valid_row", [](const Json& a, ProbeContext&) {
  const auto it = a.find("r");
  // An absent "r" is checked as null, so the row check can be tried on a value that is not an
  // object at all.
  return Json(fi::_valid_row(it == a.end() ? Json(nullptr) : *it));
});

ProbeRegistration r_locate_turn("_locate_turn", [](const Json& a, ProbeContext& ctx) {
  // turn_ids is required and may be an empty list, whereas an absent sid is searched as an empty
  // session id. Both halves of the answer can be null independently.
  const auto ids = int_list(a, "turn_ids");
  const auto [id, role] = fi::_locate_turn(ctx.db(), opt_text_arg(a, "sid").value_or(""),
                                           engine_probe::arg_string(a, "quote"), ids);
  return Json::array({opt_json(id), opt_json(role)});
});

ProbeRegistration r_canon("_canon", [](const Json& a, ProbeContext& ctx) {
  return Json(fi::_canon(ctx.db(), engine_probe::arg_string(a, "entity"),
                         opt_text_arg(a, "project_id").value_or("default")));
});

// --- span-binding certificates ----------------------------------------------

ProbeRegistration r_locate("_locate", [](const Json& a, ProbeContext&) {
  // near is passed as an empty optional when absent, which is not the same as passing position 0.
  return span_json(cert::_locate(engine_probe::arg_string(a, "quote"), view(opt_text_arg(a, "text")),
                                 opt_int_arg(a, "near")));
});

ProbeRegistration r_certify("certify_row_binding", [](const Json& a, ProbeContext& ctx) {
  // The text and role members are copied as optionals, so certify_row_binding can tell a part that
  // was not given from one given as empty text.
  cert::CertifyOptions o;
  o.bearer_text = opt_text_arg(a, "bearer_text");
  o.measure_text = opt_text_arg(a, "measure_text");
  o.measure_role = opt_text_arg(a, "measure_role");
  o.governor_text = opt_text_arg(a, "governor_text");
  o.governor_role = opt_text_arg(a, "governor_role");
  o.relation_text = opt_text_arg(a, "relation_text");
  o.subject_text = opt_text_arg(a, "subject_text");
  o.trigger_text = opt_text_arg(a, "trigger_text");
  o.anchor_text = opt_text_arg(a, "anchor_text");
  if (const auto it = a.find("anchor_span"); it != a.end() && !it->is_null()) {
    const auto span = int_list(a, "anchor_span");
    // int_list accepts lists of any length, so the size must be checked before the two elements
    // are read; [5] or [1, 2, 3] is a BadArgument. An absent or null anchor_span leaves the option
    // unset.
    if (span.size() != 2) throw engine_probe::BadArgument("anchor_span must be two integers");
    o.anchor_span = std::make_pair(span[0], span[1]);
  }
  // method is assigned only when given, which keeps the default of CertifyOptions otherwise.
  if (auto m = opt_text_arg(a, "method")) o.method = *m;
  return Json(cert::certify_row_binding(ctx.db(), engine_probe::arg_int(a, "event_id"), o));
});

ProbeRegistration r_bindings_closed("bindings_closed", [](const Json& a, ProbeContext& ctx) {
  // The answer is a pair, the verdict first and its message second. event_ids must be a list of
  // integers, and an empty one is passed on as it is.
  const auto [closed, message] = cert::bindings_closed(ctx.db(), int_list(a, "event_ids"));
  return Json::array({closed, message});
});

// --- precision repair and witness deficit -------------------------------------

const common::Regex& modifier_pattern(const std::string& name) {
  // The match is exact, including the leading underscore and the capitals, and an unknown name is
  // a BadArgument rather than a fallback to one of the patterns.
  if (name == "_RANGE_RE") return cert::_RANGE_RE();
  if (name == "_APPROX_RE") return cert::_APPROX_RE();
  if (name == "_LOWER_RE") return cert::_LOWER_RE();
  if (name == "_UPPER_RE") return cert::_UPPER_RE();
  throw engine_probe::BadArgument("pattern must be _RANGE_RE, _APPROX_RE, _LOWER_RE or _UPPER_RE");
}

ProbeRegistration r_repair_precision("repair_precision", [](const Json& a, ProbeContext& ctx) {
  // Held in a local because view doesn't own the text. An absent session_id reaches
  // repair_precision as an empty optional, not as a session named "".
  const auto sid = opt_text_arg(a, "session_id");
  return Json(cert::repair_precision(ctx.db(), view(sid)));
});

ProbeRegistration r_numeric_anchor("_numeric_anchor_start", [](const Json& a, ProbeContext&) {
  // value_num may be left out, and that differs from giving 0. The answer is the start position,
  // or null when none is found; a start of 0 is a valid find.
  return opt_json(cert::_numeric_anchor_start(view(opt_text_arg(a, "quote")), opt_number_arg(a, "value_num")));
});

ProbeRegistration r_modifier_before("_modifier_before", [](const Json& a, ProbeContext&) {
  // anchor_start is required here, unlike the near hint of _locate. The pattern is looked up by
  // name first, so an unknown one fails before the quote is examined.
  return Json(cert::_modifier_before(modifier_pattern(engine_probe::arg_string(a, "pattern")),
                                     view(opt_text_arg(a, "quote")), engine_probe::arg_int(a, "anchor_start")));
});

ProbeRegistration r_word_number("word_number", [](const Json& a, ProbeContext&) {
  return opt_json(cert::word_number(view(opt_text_arg(a, "tok"))));
});

// Shared by witness_scan and coverage_deficit, so their witnesses have the same shape and can be
// compared directly. value and unit stay in the object as null when the witness has none.
Json witness_json(const cert::Witness& w) {
  return Json{{"kind", w.kind},       {"text", w.text},       {"value", opt_json(w.value)},
              {"unit", opt_json(w.unit)}, {"context", w.context}, {"consumed", w.consumed}};
}

ProbeRegistration r_witness_scan("witness_scan", [](const Json& a, ProbeContext&) {
  Json out = Json::array();
  for (const auto& w : cert::witness_scan(view(opt_text_arg(a, "text")))) out.push_back(witness_json(w));
  return out;
});

ProbeRegistration r_coverage_deficit("coverage_deficit", [](const Json& a, ProbeContext& ctx) {
  // The witnesses, the unconsumed ones and the certified flag come from this one result, so they
  // describe the same scan and the same state of the database.
  const auto d = cert::coverage_deficit(ctx.db(), engine_probe::arg_string(a, "session_id"), view(opt_text_arg(a, "text")));
  Json witnesses = Json::array(), unconsumed = Json::array();
  for (const auto& w : d.witnesses) witnesses.push_back(witness_json(w));
  for (const auto& w : d.unconsumed()) unconsumed.push_back(witness_json(w));
  return Json{{"witnesses", witnesses}, {"unconsumed", unconsumed}, {"certified", d.certified()}};
});

// --- read-side anchor index ----------------------------------------------------

Json rows_json(const std::vector<cert::IndexedAnchor>& index) {
  Json out = Json::array();
  for (const auto& a : index) out.push_back(a.to_dict());
  return out;
}

// Absent and null both give nullopt, which lets index_arg pick a default with value_or. Another
// type is refused: a role of 5 answers "role must be text or null".
std::optional<std::string> opt_member_text(const Json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw engine_probe::BadArgument(std::string(key) + " must be text or null");
  return it->get<std::string>();
}

// An index given as row forms ("index"), or built from "turns".
std::vector<cert::IndexedAnchor> index_arg(const Json& a) {
  // turns takes precedence: when it is present, "index" is not looked at, even if both are given.
  // session_id and session_date are used on this path alone, since hand-written rows carry their
  // own.
  if (const auto it = a.find("turns"); it != a.end())
    return cert::build_anchor_index(*it, opt_text_arg(a, "session_id").value_or(""),
                                    view(opt_text_arg(a, "session_date")));
  std::vector<cert::IndexedAnchor> index;
  for (const auto& row : engine_probe::arg_value(a, "index")) {
    if (!row.is_object()) throw engine_probe::BadArgument("index rows must be objects");
    cert::IndexedAnchor r;
    // value and source_span are the two members a hand-written row must have. The others fall
    // back: role to "user", unit_shape and session_date to unset, and the remaining texts to "". A
    // null role also becomes "user" here.
    r.value = engine_probe::arg_number(row, "value");
    r.unit_shape = opt_member_text(row, "unit_shape");
    const auto span = int_list(row, "source_span");
    // The size is checked before the elements are read, so a span such as [4] is a BadArgument
    // instead of a read past the end.
    if (span.size() != 2) throw engine_probe::BadArgument("source_span must be two integers");
    r.source_span = {span[0], span[1]};
    r.turn_id = opt_member_text(row, "turn_id").value_or("");
    r.role = opt_member_text(row, "role").value_or("user");
    r.session_date = opt_member_text(row, "session_date");
    r.raw_context = opt_member_text(row, "raw_context").value_or("");
    r.disposition = opt_member_text(row, "disposition").value_or("");
    r.raw = opt_member_text(row, "raw").value_or("");
    r.session_id = opt_member_text(row, "session_id").value_or("");
    index.push_back(std::move(r));
  }
  return index;
}

ProbeRegistration r_build_anchor_index("build_anchor_index", [](const Json& a, ProbeContext&) {
  return rows_json(cert::build_anchor_index(engine_probe::arg_value(a, "turns"),
                                            opt_text_arg(a, "session_id").value_or(""),
                                            view(opt_text_arg(a, "session_date"))));
});

ProbeRegistration r_is_indexed_magnitude("is_indexed_magnitude", [](const Json& a, ProbeContext&) {
  // "user" stands in for an absent role alone. A role that is present, null included, goes through
  // opt_text_arg, so the function can also be tried without a role; this differs from index_arg,
  // where null becomes "user".
  const auto role = a.contains("role") ? opt_text_arg(a, "role") : std::optional<std::string>("user");
  return Json(cert::is_indexed_magnitude(view(opt_text_arg(a, "text")), view(opt_text_arg(a, "raw")),
                                         engine_probe::arg_int(a, "start"), engine_probe::arg_int(a, "end"),
                                         opt_number_arg(a, "value"), view(role)));
});

ProbeRegistration r_index_rows("index_to_canonical_rows", [](const Json& a, ProbeContext&) {
  Json out = Json::array();
  // The rows belong to the loop's own result and are not used again, so they are moved into the
  // answer rather than copied.
  for (auto& r : cert::index_to_canonical_rows(index_arg(a))) out.push_back(std::move(r));
  return out;
});

ProbeRegistration r_index_hash("index_hash", [](const Json& a, ProbeContext&) {
  // Works on either input form of index_arg, so an index built from turns can be compared by hash
  // with the same index written out as rows.
  return Json(cert::index_hash(index_arg(a)));
});

ProbeRegistration r_disposition_coverage("disposition_coverage", [](const Json& a, ProbeContext&) {
  // With turns, the index is built and typed rows are counted. Otherwise the JSON rows are passed
  // as written, without index_arg, so a row with no value or source_span is accepted here though
  // it would be refused for index_hash.
  if (a.contains("turns")) return Json(cert::disposition_coverage(index_arg(a)));
  std::vector<Json> rows;
  for (const auto& r : engine_probe::arg_value(a, "index")) rows.push_back(r);
  return Json(cert::disposition_coverage(rows));
});

ProbeRegistration r_assert_no_binding_fields("assert_no_binding_fields", [](const Json& a, ProbeContext&) {
  try {
    if (a.contains("turns")) {
      cert::assert_no_binding_fields(index_arg(a));
    } else {
      // The rows stay as raw JSON on purpose of the check: converting them through index_arg would
      // drop members that IndexedAnchor has no place for, and the check could no longer see them.
      std::vector<Json> rows;
      for (const auto& r : engine_probe::arg_value(a, "index")) rows.push_back(r);
      cert::assert_no_binding_fields(rows);
    }
  } catch (const cert::AssertionError& e) {
    return Json{{"error", "AssertionError"}, {"message", e.what()}};
  }
  // Null means the assertion held; a failed one has already returned its error object above.
  return Json(nullptr);
});

// --- number-anchor census ------------------------------------------------------

ProbeRegistration r_rebuild_anchor_coverage("rebuild_anchor_coverage", [](const Json& a, ProbeContext& ctx) {
  try {
    // strict is true unless the argument says otherwise.
    return cert::rebuild_anchor_coverage(ctx.db(), engine_probe::arg_string(a, "session_id"),
                                         engine_probe::arg_bool(a, "strict", true));
  } catch (const cert::CensusIncompleteError& e) {
    // Besides its message the error carries the inventory it was raised with, and "inv" hands that
    // back so the caller can see the figures behind the failure. Other errors pass through.
    return Json{{"error", "CensusIncompleteError"}, {"message", e.what()}, {"inv", e.inv()}};
  }
});

ProbeRegistration r_assert_census_complete("assert_census_complete", [](const Json& a, ProbeContext& ctx) {
  return cert::assert_census_complete(ctx.db(), engine_probe::arg_string(a, "session_id"));
});

ProbeRegistration r_census_error("CensusIncompleteError", [](const Json& a, ProbeContext&) {
  // Builds the error without throwing it, to show the message it forms from a given inv. No
  // database is needed for this.
  return Json(cert::CensusIncompleteError(engine_probe::arg_value(a, "inv")).what());
});

// --- the words check of a statement ------------------------------------------

// {quote, trigger, subject, value_span, date_span, session_time, stateful,
// habitual, status, value_num, unit, rows_for_statement, rows_sharing_value,
// sibling_date_spans, sibling_value_spans, sibling_subjects}: the row after the check (with what
// its doubt is about and who paid), its word classes and the words it left
// unread.
ProbeRegistration r_account_for_words("account_for_words", [](const Json& a, ProbeContext&) {
  cert::Statement s;
  s.quote = engine_probe::arg_string(a, "quote");
  s.trigger = opt_text_arg(a, "trigger");
  s.subject = opt_text_arg(a, "subject");
  s.value_span = opt_text_arg(a, "value_span");
  s.date_span = opt_text_arg(a, "date_span");
  // A fixed default time keeps the answer independent of the clock, so dates worked out from the
  // session time come out the same on each run.
  s.session_time = opt_text_arg(a, "session_time").value_or("2024-06-12T10:00:00Z");
  s.stateful = engine_probe::arg_bool(a, "stateful", false);
  s.habitual = engine_probe::arg_bool(a, "habitual", false);
  // The two counts default to 1 and 0, which describes a row that stands alone: one row for the
  // statement and none sharing its value.
  s.rows_for_statement = opt_int_arg(a, "rows_for_statement").value_or(1);
  s.rows_sharing_value = opt_int_arg(a, "rows_sharing_value").value_or(0);
  const auto texts = [&](const char* name) {
    std::vector<std::string> out;
    // An absent member, or one that is not a list, gives an empty list of siblings instead of an
    // error, unlike the strict int_list above.
    if (const auto it = a.find(name); it != a.end() && it->is_array())
      for (const auto& v : *it) out.push_back(v.get<std::string>());
    return out;
  };
  s.sibling_date_spans = texts("sibling_date_spans");
  s.sibling_value_spans = texts("sibling_value_spans");
  s.sibling_subjects = texts("sibling_subjects");
  cert::RowWords row;
  row.status = opt_text_arg(a, "status").value_or("realized");
  // The number is taken from its own argument and not worked out from value_span. A value_span of
  // "three" without value_num enters the check with the text set and the number empty.
  row.value_num = opt_number_arg(a, "value_num");
  row.unit = opt_text_arg(a, "unit");
  row.value_text = s.value_span;
  // Asked before account_for_words, which updates the row, so the unread words are judged against
  // the row as it was given. Swapping the two calls could change this list.
  const auto unread = cert::unread_words(s, row);
  const auto classes = cert::account_for_words(s, row);
  // The answer is built after the check because it shows the row's new state. t_valid,
  // t_valid_end, precision, doubt and payer are not read from the arguments, so what appears there
  // is a default or the work of the calls above.
  return Json{{"status", row.status},       {"value_num", opt_json(row.value_num)}, {"unit", opt_json(row.unit)},
              {"t_valid", opt_json(row.t_valid)}, {"t_valid_end", opt_json(row.t_valid_end)},
              {"precision", row.precision}, {"classes", classes},                     {"unread", unread},
              {"doubt", opt_json(row.doubt.text())}, {"payer", opt_json(row.payer)}};
});

// {project}: the rows a later sentence of the user leaves unread, marked.
ProbeRegistration r_read_later_sentences("read_later_sentences", [](const Json& a, ProbeContext& ctx) {
  // project is required here, with no fallback to "default" as in _canon.
  return Json(cert::read_later_sentences(ctx.db(), engine_probe::arg_string(a, "project")));
});

}  // namespace
