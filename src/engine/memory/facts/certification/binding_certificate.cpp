/*
 * Works out where the parts of a stored fact stand in its quote, records the outcome, and later
 * answers whether a set of cited rows has passed. certify_row_binding reads the fact row, settles
 * the value anchor first and then searches the remaining parts with _locate, which uses that
 * anchor to choose between repeats. Failed checks are gathered as reason codes, and the
 * certificate is stored whether or not there are any. bindings_closed relies on the stored valid
 * flag alone, so a fact changed after certification has to be certified again before its
 * certificate reflects the change.
 */
#include "engine/memory/facts/certification/binding_certificate.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace engine::memory::certification {

namespace {

// Present: neither absent nor empty.
const std::optional<std::string>& first_present(std::initializer_list<const std::optional<std::string>*> candidates,
                                                const std::optional<std::string>& fallback) {
  for (const auto* c : candidates)
    if (*c && !(*c)->empty()) return *c;
  // The fallback is returned as it is, so the result can still be absent or empty, and _locate
  // then gives no span for it. The reference points into the caller's options or locals, which
  // must outlive it.
  return fallback;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Well below SQLite's limit on bound variables (32766 since 3.32).
constexpr std::size_t kIdChunk = 500;

}  // namespace

const std::set<std::string>& MEASURE_ROLES() {
  static const std::set<std::string> s = {"counted_object", "unit", "attribute"};
  return s;
}

const std::set<std::string>& GOVERNOR_ROLES() {
  static const std::set<std::string> s = {"referent", "subject", "attribute", "quantified_object"};
  return s;
}

Span _locate(std::string_view quote, std::optional<std::string_view> text, std::optional<std::int64_t> near) {
  const std::string stripped(common::strip(text.value_or(std::string_view{})));
  if (stripped.empty()) return {};
  const std::u32string q = common::to_u32(common::lower(quote));
  const std::u32string t = common::to_u32(common::lower(stripped));
  const std::int64_t len = static_cast<std::int64_t>(common::cp_len(stripped));
  std::vector<std::int64_t> hits;
  // Stepping by the whole length keeps hits from overlapping, so "aa" in "aaa" counts as one
  // unambiguous hit.
  for (std::size_t pos = q.find(t); pos != std::u32string::npos;
       pos = q.find(t, pos + std::max<std::size_t>(t.size(), 1)))
    hits.push_back(static_cast<std::int64_t>(pos));
  if (hits.empty()) return {};
  if (hits.size() > 1 && !near) return {};
  std::int64_t start = hits.front();
  if (near) {
    for (const auto h : hits)
      if (std::llabs(h - *near) < std::llabs(start - *near)) start = h;
  }
  return {start, start + len};
}

bool certify_row_binding(core::Connection& conn, std::int64_t event_id, const CertifyOptions& o) {
  const auto row = conn.query_one(
      "SELECT quote, COALESCE(entity_raw, entity), predicate, value_text, value_num FROM fl_fact_events "
      "WHERE event_id = ?",
      {event_id});
  if (!row) return false;
  const std::string quote = (*row)[0].opt_text().value_or("");
  const std::optional<std::string> entity = (*row)[1].opt_text();
  const std::optional<std::string> predicate = (*row)[2].opt_text();
  const std::optional<std::string> value_text = (*row)[3].opt_text();
  const bool has_value = !(*row)[4].is_null();

  // The fallbacks build on each other: subject can end up as the governor and trigger as the
  // relation, so governor and relation must be settled first. These derived texts are also the
  // ones stored, whereas bearer and measure are stored just as passed.
  const auto& governor = first_present({&o.governor_text, &o.measure_text, &o.subject_text, &o.bearer_text}, entity);
  const auto& relation = first_present({&o.relation_text, &o.trigger_text}, predicate);
  const auto& subject = first_present({&o.subject_text, &o.bearer_text}, governor);
  const auto& trigger = first_present({&o.trigger_text}, relation);
  const auto& anchor = first_present({&o.anchor_text}, value_text);

  Span anchor_span;
  // A span given by the writer is checked against the quote, never replaced by a search: if it is
  // out of bounds or its text differs from the anchor, anchor_span stays empty and a row with a
  // value fails.
  if (o.anchor_span) {
    const auto [a0, a1] = *o.anchor_span;
    const auto qlen = static_cast<std::int64_t>(common::cp_len(quote));
    if (anchor && 0 <= a0 && a0 < a1 && a1 <= qlen &&
        common::lower(common::cp_slice(quote, static_cast<std::size_t>(a0), static_cast<std::size_t>(a1 - a0))) ==
            common::lower(*anchor))
      anchor_span = {a0, a1};
  } else {
    anchor_span = _locate(quote, anchor);
  }
  // Needs anchor_span to be final. When the anchor was not found its start is empty, and a text
  // that occurs twice then gets no span at all.
  auto at = [&](const std::optional<std::string>& text) {
    return _locate(quote, text ? std::optional<std::string_view>(*text) : std::nullopt, anchor_span.start);
  };
  const Span bearer = at(o.bearer_text), measure = at(o.measure_text), governor_span = at(governor),
             relation_span = at(relation), subject_span = at(subject), trigger_span = at(trigger);

  // Presence decides here, not content: an empty bearer_text still selects the frame contract and
  // then fails as not found. Both flags can hold at once, and the row must then meet both sets of
  // checks.
  const bool frame = o.bearer_text || o.measure_text || starts_with(o.method, "p33a-micro-frame");
  const bool governed = o.governor_text || starts_with(o.method, "p33a-micro-governor");
  std::vector<std::string> reasons;
  if (frame) {
    if (!bearer.start) reasons.push_back("bearer-not-in-quote");
    if (!measure.start) reasons.push_back("measure-not-in-quote");
    if (!o.measure_role || !MEASURE_ROLES().count(*o.measure_role)) reasons.push_back("invalid-measure-role");
  }
  if (governed && !governor_span.start) reasons.push_back("governor-not-in-quote");
  if (!frame && !governed && !subject_span.start) reasons.push_back("subject-not-in-quote");
  if (!relation_span.start) reasons.push_back("relation-not-in-quote");
  if (governed && (!o.governor_role || !GOVERNOR_ROLES().count(*o.governor_role)))
    reasons.push_back("invalid-governor-role");
  if (has_value && !anchor_span.start) reasons.push_back("value-anchor-not-in-quote");
  const bool valid = reasons.empty();

  // The values follow the column list by position, so a new column needs a change in the list, the
  // placeholders and the values.
  conn.execute(
      "INSERT OR REPLACE INTO fl_binding_certificates(event_id, bearer_text, bearer_start, bearer_end, measure_text, "
      "measure_start, measure_end, measure_role, governor_text, governor_start, governor_end, governor_role, "
      "relation_text, relation_start, relation_end, subject_text, subject_start, subject_end, trigger_text, "
      "trigger_start, trigger_end, anchor_text, anchor_start, anchor_end, valid, method, reasons_json, t_created) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,datetime('now'))",
      {event_id, o.bearer_text, bearer.start, bearer.end, o.measure_text, measure.start, measure.end, o.measure_role,
       governor, governor_span.start, governor_span.end, o.governor_role, relation, relation_span.start,
       relation_span.end, subject, subject_span.start, subject_span.end, trigger, trigger_span.start, trigger_span.end,
       anchor, anchor_span.start, anchor_span.end, valid ? 1 : 0, o.method,
       common::dumps(nlohmann::json(reasons), common::json_style::standard)});
  ledger::commit_write(conn);
  return valid;
}

std::pair<bool, std::string> bindings_closed(core::Connection& conn, const std::vector<std::int64_t>& event_ids) {
  if (event_ids.empty()) return {false, "no cited rows"};
  std::vector<std::int64_t> ids = event_ids;
  // Duplicates have to go because found is compared with the number of ids: citing 12, 12 and 15
  // must expect two rows, not three.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::size_t found = 0, numeric = 0;
  std::vector<std::int64_t> uncertified;
  for (std::size_t from = 0; from < ids.size(); from += kIdChunk) {
    const std::size_t n = std::min(kIdChunk, ids.size() - from);
    // The left join keeps facts that have no certificate, and COALESCE makes them count as not
    // valid; an inner join would report them as missing rows.
    std::string sql =
        "SELECT f.event_id, f.value_num, COALESCE(c.valid, 0) FROM fl_fact_events f "
        "LEFT JOIN fl_binding_certificates c ON c.event_id = f.event_id WHERE f.event_id IN (";
    std::vector<core::Value> params;
    for (std::size_t i = 0; i < n; ++i) {
      sql += i ? ",?" : "?";
      params.emplace_back(ids[from + i]);
    }
    sql += ") ORDER BY f.event_id";
    for (const auto& r : conn.query(sql, core::Params(std::move(params)))) {
      ++found;
      if (r[1].is_null()) continue;
      ++numeric;
      if (r[2].as_int() == 0) uncertified.push_back(r[0].as_int());
    }
  }
  if (found != ids.size()) return {false, "one or more cited rows are missing"};
  if (!uncertified.empty()) {
    std::string msg = "uncertified binding rows=[";
    for (std::size_t i = 0; i < uncertified.size(); ++i) msg += (i ? ", " : "") + std::to_string(uncertified[i]);
    return {false, msg + "]"};
  }
  return {true, std::to_string(numeric) + " numeric binding(s) certified"};
}

}  // namespace engine::memory::certification
