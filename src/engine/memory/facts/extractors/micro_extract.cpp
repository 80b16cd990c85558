/*
 * Turns number anchors that no stored row covers into certified fact rows, one model request each,
 * and answers whether old rows are still referenced. An anchor passes the free checks first
 * (density, coverage, realised claim), then costs a request; the reply is parsed, compared with
 * the sentence and the anchor's value, inserted as a candidate, and kept in the count if quote
 * check and certificate both accept it. Staging runs that same path in a private in-memory
 * database and reads the finished rows back. The reference checks work on the caller's ledger and
 * lean towards reporting a reference when something cannot be read.
 */
#include "engine/memory/facts/extractors/micro_extract.hpp"

#include <cxxabi.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <typeinfo>

#include <unicode/uchar.h>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "common/text_template.hpp"
#include "engine/memory/facts/certification/binding_certificate.hpp"
#include "engine/memory/facts/certification/claim_disposition.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/facts/extractors/information_density.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/facts/entities/activation.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace engine::memory::extractors {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kSentenceCut = 440;
// The same id stands as a literal in the two inserts of _stage_all_realized_anchors; if they
// differ, no turn is found for a quote and staging gives no rows.
constexpr std::string_view kStageSession = "__p33_stage__";

struct ReplyPatterns {
  // The lazy match ends at the first closing tag, so two thinking blocks are removed one by one
  // and text between them stays.
  common::Regex think{"<think>.*?</think>", common::Regex::Options{.caseless = true, .dotall = true}};
  // Greedy from the first brace to the last, which keeps nested objects whole. A reply with two
  // separate objects is taken as one stretch, fails to parse and drops its anchor.
  common::Regex object{R"(\{.*\})", common::Regex::Options{.dotall = true}};
};

const ReplyPatterns& reply_patterns() {
  static const ReplyPatterns p;
  return p;
}

std::string json_literal(std::string_view text) {
  std::string out;
  common::append_json_string(out, text, /*ensure_ascii=*/true);
  return out;
}

// What the reply's truth test makes of a member: null, false, zero and
// empty texts, lists and objects are false.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;  // a big integer is never zero
}

// The text form of a member as the reply reader sees it; a false member
// gives the empty text.
std::string member_text(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !truthy(*it)) return "";
  if (it->is_string()) return it->get<std::string>();
  // A number or a list given where text was asked for is kept in its printed form, so 12 becomes
  // "12".
  return common::py_repr(*it);
}

// A JSON number is turned into text first, so that 12 and "12" go through the same numeral reader.
// Booleans are refused ahead of that, else true might pass for a value.
std::optional<double> reply_value(const Json& obj) {
  const auto it = obj.find("value");
  if (it == obj.end() || it->is_null() || it->is_boolean()) return std::nullopt;
  if (it->is_string()) return readings::_num(it->get_ref<const std::string&>());
  return readings::_num(common::py_repr(*it));
}

// Compares the whole unit, not a part of it: "USD" and "dollars" match, "dollars per hour" does
// not and stays an ordinary unit.
bool is_money_unit(std::string_view unit) {
  const std::string u = common::lower(unit);
  return u == "$" || u == "usd" || u == "dollar" || u == "dollars" || u == "$s";
}

bool ends_with_percent(std::string_view raw) {
  const auto r = common::rstrip(raw);
  return !r.empty() && r.back() == '%';
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// One stored row as the coverage match needs it. The quote is normalised once here, not again for
// each anchor it is compared with.
struct ValuedRow {
  std::int64_t event_id;
  double value;
  std::string unit;
  std::string quote_norm;
};

// Which anchors a row of the session already states: money and percent
// anchors claim rows first, then the others, each in text order.
std::vector<bool> covered_anchors(core::Connection& conn, std::string_view session_id,
                                  const std::vector<readings::AnchorMention>& mentions) {
  std::vector<ValuedRow> rows;
  // Candidate and quarantined rows are left out, so an anchor whose earlier row was quarantined
  // can be asked about again. Superseded rows do count: their number has been extracted already.
  for (const auto& r : conn.query(
           "SELECT event_id,value_num,COALESCE(unit,''),COALESCE(quote,'') FROM fl_fact_events WHERE session_id=? "
           "AND value_num IS NOT NULL AND row_state IN ('verified','active','superseded')",
           {std::string(session_id)})) {
    rows.push_back({r[0].as_int(), r[1].as_double(), r[2].as_text(), _normalized(r[3].as_text())});
  }
  // Anchors with a unit must choose first. In "5 boxes for $5" the bare 5 has no unit to conflict
  // with, so going first it could claim the row that belongs to $5.
  std::vector<std::size_t> order;
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    const auto& raw = mentions[i].raw;
    (readings::canonical_currency(raw) || ends_with_percent(raw) ? order : rest).push_back(i);
  }
  order.insert(order.end(), rest.begin(), rest.end());

  std::vector<bool> covered(mentions.size(), false);
  // A row covers one anchor at most: with "3 cats and 3 dogs" and a single row of value 3, the
  // second 3 stays uncovered and gets its own request.
  std::vector<bool> used(rows.size(), false);
  for (const std::size_t i : order) {
    const auto& m = mentions[i];
    const std::string sentence = _normalized(m.sentence);
    std::string unit = readings::canonical_currency(m.raw).value_or("");
    if (ends_with_percent(m.raw)) unit = "percent";
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const auto& row = rows[j];
      // The stored value is rounded to two places before the comparison, so a row holding 12.504
      // meets an anchor of 12.5.
      if (used[j] || common::py_round(row.value, 2) != m.value) continue;
      // Units conflict when both sides have one; a missing unit on either side fits anything.
      if (!row.unit.empty() && !unit.empty() && row.unit != unit) continue;
      // The empty text is contained in every sentence, so a row without a quote would otherwise
      // cover any anchor of equal value.
      if (row.quote_norm.empty()) continue;
      // Tested both ways because a row's quote may be a piece of the sentence or a longer passage
      // around it.
      if (contains(sentence, row.quote_norm) || contains(row.quote_norm, sentence)) {
        used[j] = true;
        covered[i] = true;
        break;
      }
    }
  }
  return covered;
}

// Template arguments are cut before the last "::" is looked for, since they may hold qualified
// names themselves: a::Box<b::Item> becomes a::Box, then Box. The demangler's buffer comes from
// malloc, hence std::free; if demangling fails, the raw type name is used.
std::string demangled_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string out = status == 0 && name ? name.get() : type.name();
  if (const auto t = out.find('<'); t != std::string::npos) out.resize(t);
  if (const auto last = out.rfind("::"); last != std::string::npos) out.erase(0, last + 2);
  return out;
}

}  // namespace

std::string error_class_name(const std::exception& error) {
  // The cast also accepts classes derived from the JSON error, while the next test asks for
  // core::Error exactly, so that its subclasses keep their own names.
  if (dynamic_cast<const common::JsonDecodeError*>(&error)) return "JSONDecodeError";
  // The driver's own base class stands for every other database error.
  if (typeid(error) == typeid(core::Error)) return "DatabaseError";
  return demangled_name(typeid(error));
}

// The member names in this template are the ones micro_extract_orphans looks up. Renaming one of
// the required spans on one side alone leaves it empty there, and every reply is then dropped.
const std::string& MICRO_PROMPT() {
  static const std::string p =
      "/no_think A user wrote this sentence. It contains the number {span}. The exact occurrence to classify is "
      "wrapped in <<TARGET>> markers. Identify ONLY what that occurrence measures. Output one JSON object:\n"
      "{{\"bearer_span\": \"<exact local entity, container, actor, or pronoun bearing the fact>\", "
      "\"relation_span\": \"<copy the exact relation/verb words, excluding precision modifiers>\", "
      "\"measure_span\": \"<exact counted object, unit word, or named attribute>\", "
      "\"measure_role\": \"<counted_object|unit|attribute>\", \"value\": {value}, "
      "\"unit\": \"<$|count|minutes|percent|... or null>\", \"quote\": \"<copy the exact verbatim sentence>\"}}\n"
      "If that occurrence is hypothetical, negated, planned, a question, a date, a designation, or otherwise not an "
      "asserted fact, output {{\"skip\": true}}. Example: in 'archive contains 12 invoices', bearer_span is 'archive' "
      "and measure_span is 'invoices' (counted_object). In 'pump produced 8 liters', bearer_span is 'pump' and "
      "measure_span is 'liters' (unit). A named attribute may be both bearer and measure. Do not resolve a pronoun "
      "outside the local clause. Never use a unit word as the bearer. Copy spans exactly. The quote must omit the "
      "TARGET markers. JSON only.\n"
      "\n"
      "SENTENCE: {sentence}";
  return p;
}

// The sentence is cut before it is escaped, so the cut cannot fall inside an escape sequence. As
// JSON literals, quotes and line breaks in the user's text stay within their string.
std::string micro_prompt(const readings::AnchorMention& anchor) {
  return common::format_template(
      MICRO_PROMPT(), {
                          {"span", json_literal(anchor.raw)},
                          {"value", common::float_repr(anchor.value)},
                          {"sentence", json_literal(common::cp_head(anchor.highlighted_sentence(), kSentenceCut))},
                      });
}

// Both sides of a containment test must go through this, so that case and line breaks do not
// matter: "  The\n Cat " becomes "the cat". No text gives the empty text, which callers have to
// rule out, as it is contained in everything.
std::string _normalized(std::optional<std::string_view> text) {
  if (!text) return "";
  std::string out;
  for (const auto& piece : common::split_whitespace(common::lower(*text))) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

std::int64_t micro_extract_orphans(core::Connection& conn, std::string_view session_id,
                                   std::string_view user_text, const MicroLLM& llm, const MicroOptions& options) {
  const auto mentions = readings::enumerate_anchor_mentions(user_text);
  // Worked out once before the loop and indexed like `mentions`. Rows added below do not change
  // it; each mention is visited once anyway.
  const auto covered = covered_anchors(conn, session_id, mentions);
  const std::string sid(session_id);

  std::int64_t requests = 0;
  std::int64_t added = 0;
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    const auto& m = mentions[i];
    // This test and the next two cost no request, so anchors they drop do not use up max_calls. A
    // threshold of 0 skips the scoring altogether.
    if (options.min_density != 0 && !should_run_micro(m.sentence, options.min_density)) continue;
    if (covered[i]) continue;
    // Judged on the clause around this anchor, not the whole sentence, so a planned number need
    // not rule out a realised one beside it.
    if (certification::claim_disposition(certification::anchor_clause(m.sentence, m.local_start(), m.local_end())) !=
        "realized")
      continue;
    // The budget counts requests, not rows: a reply that is later rejected has still used one.
    // With max_calls at 0 nothing is asked.
    if (requests >= options.max_calls) break;
    ++requests;

    // Without a model the reply is empty, no object is found, and the loop goes on to the next
    // anchor.
    const std::string reply = llm ? llm(micro_prompt(m)) : std::string();
    // Thinking blocks go first; a brace inside one would otherwise become the start of the greedy
    // object match.
    const std::string bare = reply_patterns().think.replace_literal(reply, "");
    const auto candidate = reply_patterns().object.search(bare);
    if (!candidate) continue;
    Json obj;
    try {
      // Malformed JSON drops this anchor alone; it is not asked about a second time in this run.
      obj = common::parse_json(candidate->str());
    } catch (const common::JsonDecodeError&) {
      continue;
    }
    if (!obj.is_object()) continue;  // "{...}" always parses to an object, but stay safe
    if (const auto skip = obj.find("skip"); skip != obj.end() && truthy(*skip)) continue;

    const std::string bearer(common::strip(member_text(obj, "bearer_span")));
    const std::string measure(common::strip(member_text(obj, "measure_span")));
    const std::string relation(common::strip(member_text(obj, "relation_span")));
    const std::string role(common::strip(member_text(obj, "measure_role")));
    const std::string quote(common::strip(member_text(obj, "quote")));
    // Bearer "pump" and measure "liters" give the entity "pump liters". When both name the same
    // thing, as "Budget" and "budget", it is written once, in the bearer's spelling.
    const std::string entity = common::lower(bearer) == common::lower(measure)
                                   ? bearer
                                   : std::string(common::strip(bearer + " " + measure));
    const std::string quote_norm = _normalized(quote);
    // The quote may be shorter than the sentence but must lie inside it once both are normalised.
    // The empty quote is refused separately, because the containment test would accept it.
    if (bearer.empty() || measure.empty() || relation.empty() || entity.empty() || quote_norm.empty() ||
        !contains(_normalized(m.sentence), quote_norm))
      continue;
    const auto value = reply_value(obj);
    // An exact comparison: a reply about another number of the same sentence is dropped here. The
    // row below stores the anchor's own value, not the reply's.
    if (!value || *value != m.value) continue;

    const std::string unit_text(common::strip(member_text(obj, "unit")));
    // The prompt allows null as the unit, and a model may send it as a word in quotes; both end up
    // as SQL NULL.
    const bool no_unit = unit_text.empty() || unit_text == "null" || unit_text == "none";
    // Decides two columns: "USD" is stored as "$" with event type "payment", while "minutes" keeps
    // its text and is a "measurement".
    const bool money = !no_unit && is_money_unit(unit_text);
    const core::Value unit =
        money ? core::Value("$") : no_unit ? core::Value(nullptr) : core::Value(unit_text);

    // The earliest user turn that holds the quote owns the row. The text must therefore already be
    // stored in fl_turns; a quote found in no turn gives no row.
    std::optional<std::int64_t> turn_id;
    for (const auto& t : conn.query("SELECT turn_id, content FROM fl_turns WHERE session_id=? AND role='user' ORDER BY turn_idx",
                                    {sid})) {
      if (contains(_normalized(t[1].as_text()), quote_norm)) {
        turn_id = t[0].as_int();
        break;
      }
    }
    if (!turn_id) continue;

    // The row belongs to its session's project: the column default would
    // file a project's numbers under "default".
    const auto cut = [](std::string_view s, std::size_t n) { return std::string(common::cp_head(s, n)); };
    // Inserted as a candidate because the quote check and the certificate both work on a stored
    // row. The session id is bound twice, for its own column and for the project lookup.
    conn.execute(
        "INSERT INTO fl_fact_events(session_id,project_id,turn_id,entity,entity_raw,bearer_entity,measure_entity,"
        "predicate,event_type,event_status,aspect,row_state,value_num,unit,value_text,t_valid,quote,t_ingested,"
        "provenance_hash,writer_kind) VALUES (?,COALESCE((SELECT project_id FROM fl_sessions WHERE session_id=?),"
        "'default'),?,?,?,?,?,?,?,'realized','episodic','candidate',?,?,?,NULL,?,datetime('now'),?,'p33a_micro')",
        {sid, sid, *turn_id, cut(entity, 160), cut(entity, 160), cut(bearer, 80), cut(measure, 80), cut(relation, 80),
         money ? "payment" : "measurement", m.value, unit, m.raw, quote, fact_ledger::provenance_hash(sid, quote)});
    // Read straight after the insert, before the certification calls can insert rows of their own
    // and change it.
    const std::int64_t event_id = conn.last_insert_rowid();
    // A row that fails here gets no certificate and is not counted, though its insert is not
    // undone.
    if (!fact_ledger::verify_quote(conn, event_id)) continue;

    certification::CertifyOptions co;
    co.bearer_text = bearer;
    co.measure_text = measure;
    co.measure_role = role;
    co.relation_text = relation;
    co.anchor_text = m.raw;
    // The offsets tell equal numbers apart: in "3 cats and 3 dogs" the text "3" alone would not
    // say which one the certificate is about.
    co.anchor_span = std::make_pair(m.local_start(), m.local_end());
    co.method = "p33a-micro-frame-v1";
    if (!certification::certify_row_binding(conn, event_id, co)) {
      // The row is kept for the record but taken out of use; covered_anchors does not treat it as
      // covering its anchor.
      conn.execute("UPDATE fl_fact_events SET row_state='quarantined' WHERE event_id=?", {event_id});
      continue;
    }
    ++added;
  }
  // These passes are skipped when nothing was accepted. Staging depends on them: it selects active
  // rows that are no duplicates, and the insert above leaves rows as candidates.
  if (added > 0) {
    fact_ledger::dedup_events(conn);
    entities::activate_and_supersede(conn);
    certification::repair_precision(conn, session_id);
    certification::read_stored_words(conn, session_id);
  }
  // Runs even when `added` is 0, since rejected rows may have been written as well.
  ledger::commit_write(conn);
  return added;
}

std::vector<core::Row> _dict_rows(core::Cursor& cursor) { return cursor.fetchall(); }

bool _table_exists(core::Connection& conn, std::string_view table) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {std::string(table)}).has_value();
}

namespace {

// Building the fact-ledger schema statement by statement costs milliseconds,
// most of it parsing the definitions, and every staging call needs it: it is
// built once per process, in a private in-memory database whose image each
// staging database then starts from.
const std::string& staging_image() {
  // Initialisation of a local static runs once even with several threads calling; if it throws,
  // the next call tries again. The serialised bytes belong to SQLite's allocator, so they are
  // copied into the string and released with sqlite3_free.
  static const std::string image = [] {
    core::Connection template_db(":memory:");
    entities::apply_ledger_schema(template_db);
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(template_db.handle(), "main", &size, 0);
    if (bytes == nullptr) throw core::OperationalError("cannot copy the staging ledger's schema");
    std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    sqlite3_free(bytes);
    return out;
  }();
  return image;
}

// Gives the new in-memory database `stage` the fact-ledger schema.
void load_staging_schema(core::Connection& stage) {
  const std::string& image = staging_image();
  // The buffer must come from SQLite's own allocator: the flags below let SQLite free it on close
  // and enlarge it as rows are inserted. Without the resize flag the database could not outgrow
  // the image.
  auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  if (bytes == nullptr) throw core::OperationalError("out of memory");
  std::memcpy(bytes, image.data(), image.size());
  const auto size = static_cast<sqlite3_int64>(image.size());
  // SQLite owns the copy from here on, also when the call fails.
  const int rc = sqlite3_deserialize(stage.handle(), "main", bytes, size, size,
                                     SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  if (rc != SQLITE_OK) core::raise_sqlite_error(rc, sqlite3_errstr(rc));
}

}  // namespace

// The text is stored as the single user turn of a made-up session, so that the quote search, the
// quote check and certification find what they would in a real ledger.
StagingResult _stage_all_realized_anchors(std::string_view user_text, const MicroLLM& llm, std::int64_t max_calls,
                                          int min_density) {
  core::Connection stage(":memory:");
  StagingResult result;
  try {
    load_staging_schema(stage);
    stage.execute(
        "INSERT INTO fl_sessions(session_id,t_occurred,t_ingested,n_turns) VALUES "
        "('__p33_stage__','1970-01-01T00:00:00Z',datetime('now'),1)");
    stage.execute("INSERT INTO fl_turns(session_id,turn_idx,role,content) VALUES ('__p33_stage__',0,'user',?)",
                  {std::string(user_text)});
    // The commit at the end of this call concerns the private database, not the caller's.
    micro_extract_orphans(stage, kStageSession, user_text, llm, {.max_calls = max_calls, .min_density = min_density});
    // surgical_replacement.cpp reads these columns by name, so a column renamed or dropped here is
    // missing there. Sorting by anchor start gives the rows in sentence order.
    auto cursor = stage.execute(
        "SELECT f.event_id,f.quote,f.event_type,f.event_status,f.aspect,f.entity,f.entity_raw,f.bearer_entity,"
        "f.measure_entity,f.predicate,f.value_num,f.unit,f.value_text,f.t_valid,f.t_valid_end,f.confidence,"
        "f.precision,b.bearer_text,b.bearer_start,b.bearer_end,b.measure_text,b.measure_start,b.measure_end,"
        "b.measure_role,b.governor_text,b.governor_start,b.governor_end,b.governor_role,b.relation_text,"
        "b.relation_start,b.relation_end,b.subject_text,b.subject_start,b.subject_end,b.trigger_text,"
        "b.trigger_start,b.trigger_end,b.anchor_text,b.anchor_start,b.anchor_end,b.valid,b.reasons_json "
        "FROM fl_fact_events f JOIN fl_binding_certificates b ON b.event_id=f.event_id WHERE "
        "f.writer_kind='p33a_micro' AND f.row_state='active' AND f.dedup_of IS NULL AND b.valid=1 "
        "ORDER BY b.anchor_start,f.event_id");
    result.rows = _dict_rows(cursor);
  } catch (const std::exception& e) {
    // Replaces the whole result, so an error never comes together with rows.
    result = StagingResult{{}, "staging-error:" + error_class_name(e)};
  }
  // The cursor has ended with the try block, so no open statement is left to hold up the close.
  stage.close();
  return result;
}

namespace {

// One element of a support list as an id: a number truncated toward zero,
// or a text holding an integer numeral; anything else cannot be read.
std::optional<std::int64_t> support_id(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d >= 9.3e18 || d <= -9.3e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  // A boolean counts as a number here, so true cites id 1.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return common::parse_int(common::strip(v.get_ref<const std::string&>()));
  return std::nullopt;
}

// Doubles the quotes inside a name; the caller adds the surrounding pair.
std::string quote_ident(std::string_view name) { return common::replace_all(name, "\"", "\"\""); }

// A support list in the form the answer log writes ("[12, 7]": JSON
// integers, JSON white space) read without building a JSON value: true when
// it names a parent, false when it does not, none for any other text (the
// JSON reader then decides).
std::optional<bool> plain_list_cites(std::string_view text, const std::set<std::int64_t>& parent_ids) {
  // With parents {7}, "[12, 7]" reads 12, which is no parent, then 7, which sets `cites`, and
  // gives true once the end is reached.
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  skip_space();
  bool cites = false;
  // An empty list is well formed and cites nothing, so the answer is false, not none.
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      const bool negative = i < text.size() && text[i] == '-';
      if (negative) ++i;
      const std::size_t digits = i;
      // At most 18 digits are taken, which always fits 64 bits; a further digit fails the test
      // below and sends the text to the JSON reader.
      std::int64_t value = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 18) value = value * 10 + (text[i++] - '0');
      const std::size_t n = i - digits;
      // No digit, a leading zero, or 18 digits and more: not the plain form.
      if (n == 0 || (n > 1 && text[digits] == '0') || (i < text.size() && text[i] >= '0' && text[i] <= '9'))
        return std::nullopt;
      // No return on a hit: the rest of the text must still prove to be a plain list, or the JSON
      // reader has to decide.
      if (parent_ids.count(negative ? -value : value)) cites = true;
      skip_space();
      // A number must follow the comma. "[1,]" comes round with no digit and gives none.
      if (i < text.size() && text[i] == ',') {
        ++i;
        skip_space();
        continue;
      }
      if (i < text.size() && text[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_space();
  if (i != text.size()) return std::nullopt;
  return cites;
}

}  // namespace

bool _answer_cites_any_parent(core::Connection& conn, const std::set<std::int64_t>& parent_ids) {
  // Any cell that cannot be read counts as a citation, because callers use this to block a
  // deletion and must not delete on a guess.
  auto cursor = conn.execute("SELECT support_fact_ids FROM fl_answers WHERE support_fact_ids IS NOT NULL");
  while (const auto row = cursor.fetchone()) {
    const auto& cell = (*row)[0];
    if (cell.type() != core::Value::Type::text) return true;  // a number or a blob is no list
    const std::string& text = cell.as_text();
    // An empty text counts as no list at all and cites nothing, unlike malformed text.
    if (text.empty()) continue;
    if (const auto plain = plain_list_cites(text, parent_ids)) {
      if (*plain) return true;
      continue;
    }
    Json parsed;
    try {
      parsed = common::parse_json(text);
    } catch (const common::JsonDecodeError&) {
      return true;
    }
    // A packed array is unpacked first, so that the checks and the element walk below see an
    // ordinary one.
    if (common::is_packed_array(parsed)) common::unpack_arrays(parsed);
    if (!parsed.is_array() && !parsed.is_object() && !parsed.is_string()) return true;
    // A text or an object is read element by element: characters and keys.
    std::vector<Json> elements;
    if (parsed.is_array()) {
      elements.assign(parsed.begin(), parsed.end());
    } else if (parsed.is_object()) {
      for (const auto& item : parsed.items()) elements.emplace_back(item.key());
    } else {
      // The JSON string "12" is thus read as ids 1 and 2, not as 12.
      for (const auto& ch : common::to_u32(parsed.get<std::string>())) elements.emplace_back(common::from_u32(std::u32string(1, ch)));
    }
    for (const auto& element : elements) {
      const auto id = support_id(element);
      // One unreadable element is enough to block, even if the others are no parents.
      if (!id) return true;
      if (parent_ids.count(*id)) return true;
    }
  }
  return false;
}

std::optional<std::string> _downstream_parent_reference(core::Connection& conn,
                                                         const std::set<std::int64_t>& parent_ids) {
  // An empty set is itself a blocking reason, and returning here also keeps an empty IN () out of
  // the probes.
  if (parent_ids.empty()) return "no-parent";
  std::string placeholders;
  std::vector<core::Value> params;
  // Marks and values grow in the same loop, so their counts agree in each probe that reuses them.
  for (const auto id : parent_ids) {  // ascending
    placeholders += placeholders.empty() ? "?" : ",?";
    params.emplace_back(id);
  }
  std::vector<std::string> tables;
  for (const auto& r : conn.query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"))
    tables.push_back(r[0].as_text());
  for (const auto& table : tables) {
    // These two tables are exempt because commit_replacement deletes the parents' certificates and
    // rebinds their coverage itself. The fact table is not: a row pointing at a parent through a
    // declared key blocks.
    if (table == "fl_binding_certificates" || table == "fl_anchor_coverage") continue;
    // The table name is bound, never spliced, when the catalogue is asked.
    for (const auto& fk : conn.query("SELECT \"table\", \"from\" FROM pragma_foreign_key_list(?)", {table})) {
      // SQLite matches table names without regard to case, so a key may spell its target
      // differently from the schema.
      if (common::ascii_lower(fk[0].as_text()) != "fl_fact_events") continue;
      const std::string column = fk[1].as_text();
      // Identifiers cannot be bound as parameters, so table and column are quoted into the text
      // while the ids stay bound.
      const std::string probe = "SELECT 1 FROM \"" + quote_ident(table) + "\" WHERE \"" + quote_ident(column) +
                                "\" IN (" + placeholders + ") LIMIT 1";
      if (conn.query_one(probe, params)) return "referenced-by:" + table + "." + column;
    }
  }
  // Logged answers hold ids inside a JSON text, where no foreign key can declare them, hence a
  // check of their own.
  if (_answer_cites_any_parent(conn, parent_ids)) return "referenced-by:fl_answers.support_fact_ids";
  // This table may be absent from a ledger, and a query on a missing table would raise an error.
  if (_table_exists(conn, "eg_event_mentions") &&
      conn.query_one("SELECT 1 FROM eg_event_mentions WHERE event_id_raw IN (" + placeholders + ") LIMIT 1", params))
    return "referenced-by:eg_event_mentions.event_id_raw";
  return std::nullopt;
}

}  // namespace engine::memory::extractors
