#include "engine/memory/facts/fact_ingest/fact_span_extract.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <tuple>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "common/text_template.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/certification/anchor_coverage_index.hpp"
#include "engine/memory/facts/certification/binding_certificate.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/facts/certification/later_sentences.hpp"
#include "engine/memory/facts/certification/statement_words.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"
#include "engine/memory/facts/fact_ingest/ingest_helpers.hpp"
#include "engine/memory/facts/fact_ingest/ingest_prompts.hpp"
#include "engine/memory/facts/fact_ingest/session_ingest.hpp"
#include "engine/memory/facts/entities/activation.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/facts/fact_ledger/fact_keys.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"
#include "engine/memory/base/readings/stated_values.hpp"

namespace engine::memory::fact_ingest {

namespace {

using Json = nlohmann::ordered_json;
using Offsets = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;

constexpr std::size_t kBodyChars = 12000;
constexpr std::size_t kSummaryChars = 2000;
constexpr std::size_t kSummaryQuoteChars = 50;
constexpr std::size_t kUnionQuoteChars = 80;

// Code-point position of `needle` in `haystack` (both UTF-8), or nullopt.
std::optional<std::int64_t> cp_find(std::string_view haystack, std::string_view needle) {
  const auto at = haystack.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<std::int64_t>(common::cp_len(haystack.substr(0, at)));
}

// lower(_norm_ws(text)) of the last session searched: the validity checks
// test up to six spans of one mention against the same whole transcript.
const std::string& normalized_lower(std::string_view text) {
  thread_local std::string source;
  thread_local std::string normalized;
  thread_local bool filled = false;
  if (!filled || source != text) {
    source.assign(text);
    normalized = common::lower(_norm_ws(text));
    filled = true;
  }
  return normalized;
}

bool in_disposition_set(const std::string& d) {
  const auto& all = _DISPOSITIONS();
  return std::find(all.begin(), all.end(), d) != all.end();
}

// The stripped member text, or nullopt when it is empty.
std::optional<std::string> stripped(const Mention& m, std::string_view key) {
  auto v = member_text(m, key);
  if (!v) return std::nullopt;
  std::string s(common::strip(*v));
  if (s.empty()) return std::nullopt;
  return s;
}

// The reply's mention list: "mentions" when it has a value (even an empty
// or malformed one), else a non-empty "rows", else a non-empty "events".
std::vector<Mention> reply_mentions(const Json& reply) {
  const Json empty = Json::array();
  const Json* list = &empty;
  const auto mentions = reply.find("mentions");
  if (mentions != reply.end() && !mentions->is_null()) {
    list = &*mentions;
  } else if (const auto rows = reply.find("rows"); rows != reply.end() && common::is_set(*rows)) {
    list = &*rows;
  } else if (const auto events = reply.find("events"); events != reply.end() && common::is_set(*events)) {
    list = &*events;
  }
  return _coerce_mentions(common::is_set(*list) ? *list : empty);
}

std::string first_pass_summary(const std::vector<Mention>& first) {
  Json summary = Json::array();
  for (const auto& m : first) {
    const auto subject = m.find("subject_span");
    summary.push_back(Json{{"q", std::string(common::cp_head(member_text(m, "quote").value_or(""), kSummaryQuoteChars))},
                           {"s", subject == m.end() ? Json(nullptr) : *subject}});
  }
  return std::string(common::cp_head(common::dumps(summary, common::json_style::standard), kSummaryChars));
}

// Per code point of lower(text), the code point of `text` it came from.
// Full lower-casing maps one code point to one, except a few that grow
// ("İ" gives "i" and a combining dot); they own every code point they give.
std::vector<std::int64_t> lowered_owners(const std::u32string& original, std::size_t lowered_size) {
  std::vector<std::int64_t> owner;
  owner.reserve(lowered_size);
  for (std::size_t k = 0; k < original.size(); ++k) {
    std::size_t n = 1;
    if (original[k] >= 0x80) {
      std::string one;
      common::append_utf8(one, original[k]);
      n = common::cp_len(common::lower(one));
    }
    for (std::size_t r = 0; r < n; ++r) owner.push_back(static_cast<std::int64_t>(k));
  }
  if (owner.size() != lowered_size) {
    // Context-dependent mappings gave another length: fall back to identity,
    // clamped (the offset check at verification rejects a wrong slice).
    owner.resize(lowered_size);
    for (std::size_t p = 0; p < lowered_size; ++p)
      owner[p] = std::min<std::int64_t>(static_cast<std::int64_t>(p), static_cast<std::int64_t>(original.size()) - 1);
  }
  return owner;
}

// The text with leading and trailing white space removed and inner runs
// collapsed to one blank, with the source position of every code point kept.
std::u32string collapse(const std::u32string& text, std::vector<std::size_t>* source) {
  std::u32string out;
  bool gap = false;
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (common::is_space_cp(text[p])) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out.push_back(U' ');
      if (source) source->push_back(p - 1);
    }
    gap = false;
    out.push_back(text[p]);
    if (source) source->push_back(p);
  }
  return out;
}

Offsets map_span(const std::vector<std::int64_t>& owner, std::size_t first, std::size_t last) {
  return {owner[first], owner[last] + 1};
}

// Where the value stands in the quote as a word of its own (code points),
// outside the date phrase, when it does exactly once: «6» in «I own 6
// coins on March 26» is the first, not the one inside «26»; «5» in «I've
// got 5 coins on February 5» the one outside «February 5». Otherwise
// nullopt, and the binding locates the value by its text alone.
std::optional<std::pair<std::int64_t, std::int64_t>> value_as_a_word(const std::string& quote,
                                                                     const std::optional<std::string>& value,
                                                                     const std::optional<std::string>& date) {
  if (!value || value->empty()) return std::nullopt;
  const std::u32string q = common::to_u32(common::lower(quote));
  const std::u32string v = common::to_u32(common::lower(*value));
  // Offsets are the quote's own: a lower case of another length has none.
  if (q.size() != common::cp_len(quote) || v.size() != common::cp_len(*value)) return std::nullopt;
  std::vector<std::pair<std::size_t, std::size_t>> dates;
  if (const std::u32string d = common::to_u32(common::lower(date.value_or(""))); !d.empty())
    for (std::size_t at = q.find(d); at != std::u32string::npos; at = q.find(d, at + 1))
      dates.emplace_back(at, at + d.size());
  const auto word_char = [](char32_t c) { return c >= 0x80 || std::isalnum(static_cast<int>(c)) != 0; };
  std::optional<std::pair<std::int64_t, std::int64_t>> found;
  for (std::size_t at = q.find(v); at != std::u32string::npos; at = q.find(v, at + 1)) {
    const std::size_t end = at + v.size();
    const bool open = at == 0 || !word_char(v.front()) || !word_char(q[at - 1]);
    const bool close = end >= q.size() || !word_char(v.back()) || !word_char(q[end]);
    if (!open || !close) continue;
    if (std::any_of(dates.begin(), dates.end(), [&](const auto& d) { return d.first <= at && end <= d.second; }))
      continue;
    if (found) return std::nullopt;
    found = std::pair{static_cast<std::int64_t>(at), static_cast<std::int64_t>(end)};
  }
  return found;
}

}  // namespace

const std::vector<std::string>& _DISPOSITIONS() {
  static const std::vector<std::string> d = {"event", "static", "non_factual", "uncertain"};
  return d;
}

const std::string_view SPAN_COPY_PROMPT =
    "/no_think You are a SPAN-COPY transcription engine. From the SESSION below, list EVERY concrete user fact as a "
    "mention. Rules:\n"
    "(1) COPY spans VERBATIM from the session \u2014 never paraphrase, never invent;\n"
    "(2) trigger_span = the verb/predicate words (e.g. 'bought', 'went to');\n"
    "(3) subject_span = the thing (entity) as written (e.g. 'running shoes');\n"
    "(4) object_span = optional second participant;\n"
    "(5) date_span = the date words as written ('three weeks ago', 'March 6') or null;\n"
    "(6) value_span = amount/duration words ('$20', 'five hours') or null;\n"
    "(7) quote = a contiguous substring containing the fact (must appear in SESSION);\n"
    "(8) disposition: event|static|non_factual|uncertain;\n"
    "(9) extract ONLY user statements about their life \u2014 never assistant advice;\n"
    "(10) do NOT resolve relative dates to ISO \u2014 leave date_span as written;\n"
    "(11) do NOT canonicalize names \u2014 copy surface form only.\n"
    "Output STRICT JSON: {{\"mentions\": [{{\"trigger_span\": str, \"subject_span\": str|null, \"object_span\": "
    "str|null, \"date_span\": str|null, \"value_span\": str|null, \"disposition\": "
    "\"event\"|\"static\"|\"non_factual\"|\"uncertain\", \"quote\": str, \"event_type\": one of {types} | null, "
    "\"status\": one of {statuses} | null}}]}}\n"
    "\n"
    "SESSION (occurred {t_occurred}):\n"
    "{session}\n"
    "\n"
    "JSON:";

const std::string_view SPAN_COMPLETENESS_PROMPT =
    "/no_think You previously extracted these span-mentions:\n"
    "{prev}\n"
    "\n"
    "Scan the SESSION again. List ONLY mentions you MISSED, same JSON schema {{\"mentions\": [...]}}. If nothing "
    "missed, output {{\"mentions\": []}}.\n"
    "\n"
    "SESSION:\n"
    "{session}\n"
    "\n"
    "JSON:";

std::string _norm_ws(std::optional<std::string_view> s) {
  std::string out;
  for (const auto& piece : common::split_whitespace(s.value_or(std::string_view{}))) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

bool span_in_text(std::optional<std::string_view> span, std::string_view text) {
  if (!span || common::strip(*span).empty()) return true;
  return normalized_lower(text).find(common::lower(_norm_ws(span))) != std::string::npos;
}

Offsets find_span_offsets(std::optional<std::string_view> span, std::string_view text) {
  if (!span || common::strip(*span).empty()) return {std::nullopt, std::nullopt};
  const std::string_view s = common::strip(*span);
  if (const auto i = cp_find(common::lower(text), common::lower(s)))
    return {*i, *i + static_cast<std::int64_t>(common::cp_len(s))};
  const std::string sn = common::lower(_norm_ws(s));
  if (const auto j = cp_find(common::lower(_norm_ws(text)), sn))
    return {*j, *j + static_cast<std::int64_t>(common::cp_len(sn))};
  return {std::nullopt, std::nullopt};
}

Offsets span_offsets_in_content(std::optional<std::string_view> span, std::string_view content) {
  if (!span || common::strip(*span).empty()) return {std::nullopt, std::nullopt};
  const std::u32string original = common::to_u32(content);
  const std::u32string lowered = common::to_u32(common::lower(content));
  const std::u32string needle = common::to_u32(common::lower(common::strip(*span)));
  const auto owner = lowered_owners(original, lowered.size());
  if (const auto i = lowered.find(needle); i != std::u32string::npos && !needle.empty())
    return map_span(owner, i, i + needle.size() - 1);
  std::vector<std::size_t> source;
  const std::u32string tn = collapse(lowered, &source);
  const std::u32string sn = collapse(needle, nullptr);
  if (const auto j = tn.find(sn); j != std::u32string::npos && !sn.empty())
    return map_span(owner, source[j], source[j + sn.size() - 1]);
  return {std::nullopt, std::nullopt};
}

std::optional<std::string> member_text(const Mention& m, std::string_view key) {
  if (!m.is_object()) return std::nullopt;
  const auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  const Json& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return common::float_repr(v.get<double>());
  if (common::is_big_integer(v)) return common::big_integer_text(v);
  return std::nullopt;
}

bool _valid_mention(Mention& m, std::string_view session, bool soft_optional_spans) {
  if (!m.is_object()) return false;
  const std::string quote(common::strip(member_text(m, "quote").value_or("")));
  if (quote.empty() || !span_in_text(quote, session)) return false;
  auto disposition = member_text(m, "disposition");
  if (!disposition || disposition->empty()) disposition = "event";
  if (!in_disposition_set(*disposition) || *disposition == "non_factual") return false;
  if (!stripped(m, "trigger_span") && !stripped(m, "subject_span")) return false;
  for (const char* key : {"trigger_span", "subject_span", "object_span"}) {
    const auto v = member_text(m, key);
    if (v && !v->empty() && !span_in_text(*v, session) && !span_in_text(*v, quote)) return false;
  }
  for (const char* key : {"date_span", "value_span"}) {
    const auto v = member_text(m, key);
    if (!v || v->empty()) continue;
    if (!soft_optional_spans) {
      if (!span_in_text(*v, session)) return false;
    } else if (!span_in_text(*v, session) && !span_in_text(*v, quote)) {
      // A span the model normalised instead of copying costs the span, not
      // the mention: the quote still carries the fact.
      m[std::string(key)] = nullptr;
    }
  }
  return true;
}

std::vector<Mention> _coerce_mentions(const Json& raw) {
  std::vector<Mention> out;
  if (!raw.is_array()) return out;
  for (const auto& item : raw) {
    if (item.is_object()) {
      out.push_back(item);
    } else if (item.is_string()) {
      const std::string_view text = common::strip(item.get_ref<const std::string&>());
      if (text.empty()) continue;
      out.push_back(Json{{"quote", std::string(text)}, {"trigger_span", ""}, {"subject_span", ""}, {"disposition", "event"}});
    }
  }
  return out;
}

namespace {

// A sentence naming one thing on two days or more, copied as fewer
// mentions than days («I went to the gym on June 3 and again on June 6»
// dated June 3 alone), is one occurrence a day: a mention of each day it
// names and no mention has is added, the spans copied word for word from
// the same quote. Mentions of the quote about anything else, or with
// another verb or value, leave it as copied.
void add_told_days(std::vector<Mention>& mentions, std::string_view t_occurred) {
  const auto key = [](const Mention& m, std::string_view field) {
    return common::lower(_norm_ws(common::strip(member_text(m, field).value_or(""))));
  };
  std::map<std::string, std::vector<std::size_t>> per_quote;
  for (std::size_t i = 0; i < mentions.size(); ++i) per_quote[key(mentions[i], "quote")].push_back(i);
  std::vector<Mention> added;
  for (const auto& [quote, at] : per_quote) {
    const Mention& m = mentions[at.front()];
    const bool one_thing = std::all_of(at.begin(), at.end(), [&](std::size_t i) {
      return key(mentions[i], "subject_span") == key(m, "subject_span") &&
             key(mentions[i], "trigger_span") == key(m, "trigger_span") &&
             key(mentions[i], "value_span") == key(m, "value_span") && !key(mentions[i], "date_span").empty();
    });
    if (!one_thing) continue;
    certification::Statement said;
    said.quote = std::string(common::strip(member_text(m, "quote").value_or("")));
    said.trigger = member_text(m, "trigger_span");
    said.subject = member_text(m, "subject_span");
    said.value_span = member_text(m, "value_span");
    said.date_span = member_text(m, "date_span");
    said.session_time = std::string(t_occurred);
    said.habitual = fact_ingest::is_habitual(said.quote + " " + said.value_span.value_or(""));
    const auto days = certification::occurrence_days(said);
    std::set<std::string> named;
    for (const auto& d : days) named.insert(common::lower(_norm_ws(d)));
    std::set<std::string> copied;
    for (const auto i : at) copied.insert(key(mentions[i], "date_span"));
    // Each copied day must be one the words name: the model's reading and
    // the words agree.
    if (days.empty() || !std::includes(named.begin(), named.end(), copied.begin(), copied.end())) continue;
    for (const auto& d : days)
      if (!copied.count(common::lower(_norm_ws(d)))) {
        Mention copy = m;
        copy["date_span"] = d;
        added.push_back(std::move(copy));
      }
  }
  mentions.insert(mentions.end(), added.begin(), added.end());
}

}  // namespace

std::vector<Mention> _union_mentions(const Json& a, const Json& b) {
  const auto key_part = [](const Mention& m, std::string_view key) {
    return common::lower(_norm_ws(member_text(m, key).value_or("")));
  };
  const auto key_of = [&](const Mention& m) {
    return std::make_tuple(std::string(common::cp_head(key_part(m, "quote"), kUnionQuoteChars)),
                           key_part(m, "trigger_span"), key_part(m, "subject_span"));
  };
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::set<std::tuple<std::string, std::string, std::string, std::string, std::string>> first_seen;
  std::vector<Mention> out;
  // The first pass may copy one sentence as several rows of one thing, each
  // with its own amount or day («$40 and then another $30», «on December 11
  // and again on December 17»): they stay apart. The second pass lists
  // what the first missed; a mention of a sentence and thing it already
  // holds is the same mention told again.
  for (auto& m : _coerce_mentions(a)) {
    auto key = key_of(m);
    auto full = std::tuple_cat(key, std::make_tuple(key_part(m, "value_span"), key_part(m, "date_span")));
    if (!first_seen.insert(std::move(full)).second) continue;
    seen.insert(std::move(key));
    out.push_back(std::move(m));
  }
  for (auto& m : _coerce_mentions(b))
    if (seen.insert(key_of(m)).second) out.push_back(std::move(m));
  return out;
}

std::optional<std::string> resolve_write_date(std::optional<std::string_view> date_span,
                                              std::string_view session_anchor) {
  if (!date_span || common::strip(*date_span).empty()) return std::nullopt;
  try {
    return readings::resolve_write_anchor(common::strip(*date_span), session_anchor);
  } catch (const ValueError&) {
    // An anchor that names no calendar date (30 February) resolves nothing.
    return std::nullopt;
  } catch (const readings::DateRangeError&) {
    return std::nullopt;
  }
}

std::optional<std::pair<std::string, std::string>> resolve_write_days(std::optional<std::string_view> date_span,
                                                                      std::string_view session_anchor) {
  if (!date_span || common::strip(*date_span).empty()) return std::nullopt;
  try {
    return readings::resolve_write_days(common::strip(*date_span), session_anchor);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const readings::DateRangeError&) {
    return std::nullopt;
  }
}

Json SpanIngestReport::to_json() const {
  return Json{{"session_id", session_id},
              {"skipped", skipped},
              {"n_raw", n_raw},
              {"n_mentions", n_mentions},
              {"n_committed", n_committed},
              {"n_verified", n_verified},
              {"n_quarantined", n_quarantined},
              {"n_span_rejected", n_span_rejected},
              {"n_deduped", n_deduped},
              {"n_superseded", n_superseded},
              {"n_role_filtered", n_role_filtered},
              {"degraded", degraded},
              {"graph_stats", graph_stats},
              {"source", source}};
}

namespace {

const common::Regex& iso_date_prefix() {
  static const common::Regex re(R"(^\d{4}-\d{2}-\d{2})");
  return re;
}

// What the post-write steps need to know about one ingest in progress.
struct IngestState {
  core::Connection& conn;
  std::string session_id;
  std::string project;
  std::string ingested;
  std::string anchor;  // first ten characters of t_occurred
  std::string occurred;  // t_occurred as given: its clock reads «tonight», «last night»
  // Per quote (its normal form), the subject and date span of every mention
  // copied from it: the other rows one statement was written as.
  std::map<std::string, std::vector<std::tuple<std::string, std::string, std::string>>> statement_rows;
  std::vector<std::int64_t> turn_ids;
  std::vector<std::string> turn_contents;
};

void write_mention(IngestState& st, Mention& m, std::string_view raw_text, bool soft_optional_spans,
                   SpanIngestReport& report) {
  auto& conn = st.conn;
  if (!_valid_mention(m, raw_text, soft_optional_spans)) {
    ++report.n_span_rejected;
    return;
  }
  const std::string quote(common::strip(member_text(m, "quote").value_or("")));
  const auto [turn_id, role] = fact_ingest::_locate_turn(conn, st.session_id, quote, st.turn_ids);
  if (role && *role != "user") {
    ++report.n_role_filtered;
    return;
  }
  const std::string trigger = stripped(m, "trigger_span").value_or("event");
  const auto subject = stripped(m, "subject_span");
  const auto object = stripped(m, "object_span");
  const auto date_span = stripped(m, "date_span");
  const auto value_span = stripped(m, "value_span");
  auto disposition = member_text(m, "disposition").value_or("event");
  if (!in_disposition_set(disposition)) disposition = "event";

  Offsets offsets{std::nullopt, std::nullopt};
  if (turn_id) {
    const auto at = std::find(st.turn_ids.begin(), st.turn_ids.end(), *turn_id) - st.turn_ids.begin();
    offsets = span_offsets_in_content(quote, st.turn_contents[static_cast<std::size_t>(at)]);
  }
  conn.execute(
      "INSERT INTO eg_event_mentions(session_id, turn_id, event_id_raw, trigger_span, subject_span, object_span, "
      "date_span, value_span, disposition, quote, span_start, span_end, t_ingested) "
      "VALUES (?,?,NULL,?,?,?,?,?,?,?,?,?,?)",
      {st.session_id, turn_id, trigger, subject, object, date_span, value_span, disposition, quote, offsets.first,
       offsets.second, st.ingested});
  const std::int64_t mention_id = conn.last_insert_rowid();
  ++report.n_mentions;

  const std::string entity_raw = subject.value_or(trigger);
  const std::string entity = fact_ingest::_canon(conn, entity_raw, st.project);
  auto event_type = member_text(m, "event_type").value_or("");
  if (!fact_ingest::_EVENT_TYPES().count(event_type)) event_type = "other";
  auto status = member_text(m, "status").value_or("");
  if (!fact_ingest::_STATUSES().count(status)) status = "realized";
  const std::string cue = quote + " " + value_span.value_or("");
  const bool habitual = fact_ingest::is_habitual(cue);
  const std::string aspect = habitual ? "habitual" : disposition == "static" ? "static" : "episodic";
  std::optional<double> value_num;
  std::optional<std::string> unit;
  if (habitual) {
    if (const auto f = fact_ingest::habitual_frequency(cue)) {
      value_num = f->times;
      unit = f->period;
    }
  } else if (value_span) {
    const auto v = readings::normalize_value(std::string_view(*value_span));
    value_num = v.number;
    unit = v.unit;
  }
  std::optional<std::string> t_valid, t_valid_end;
  if (const auto days = resolve_write_days(date_span, st.anchor)) {
    t_valid = days->first;
    // A vague phrase of an event («last week») keeps the stretch it means:
    // no one day of it was said. A state's end is its supersession's.
    if (days->second != days->first && !fact_ledger::is_stateful(event_type, aspect))
      t_valid_end = days->second;
  } else if (date_span && iso_date_prefix().search(*date_span)) {
    t_valid = std::string(common::cp_head(*date_span, 10));
  }

  // What the statement's words hold that the row does not carry yet.
  certification::Statement said{quote, trigger, subject, value_span, date_span, st.occurred, {}, 0,
                                fact_ledger::is_stateful(event_type, aspect), habitual};
  const std::string own_subject = common::lower(_norm_ws(subject.value_or("")));
  const std::string own_date = common::lower(_norm_ws(date_span.value_or("")));
  bool own_seen = false;
  const std::string own_value = common::lower(_norm_ws(value_span.value_or("")));
  for (const auto& [other_subject, other_date, other_value] : st.statement_rows[common::lower(_norm_ws(quote))]) {
    if (!own_seen && other_subject == own_subject && other_date == own_date && other_value == own_value) {
      own_seen = true;  // this mention itself
    } else {
      if (!other_date.empty()) said.sibling_date_spans.push_back(other_date);
      if (!other_value.empty() && other_value != own_value) said.sibling_value_spans.push_back(other_value);
      if (!other_value.empty() && other_value == own_value && other_subject != own_subject) ++said.rows_sharing_value;
      if (!other_subject.empty() && other_subject != own_subject) said.sibling_subjects.push_back(other_subject);
    }
    if (other_subject == own_subject) ++said.rows_for_statement;
  }
  said.rows_for_statement = std::max<std::int64_t>(1, said.rows_for_statement);
  certification::RowWords row{status, value_num, unit, value_span, t_valid, t_valid_end, "exact"};
  certification::account_for_words(said, row);

  conn.execute(
      "INSERT INTO fl_fact_events(session_id,project_id,turn_id,event_type,event_status,aspect,row_state,entity,"
      "entity_raw,predicate,value_num,unit,value_text,t_valid,t_valid_end,quote,span_start,span_end,t_ingested,"
      "provenance_hash,writer_kind,precision,doubt,payer,times) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {st.session_id, st.project, turn_id, event_type, row.status, aspect, "candidate", entity, entity_raw, trigger,
       row.value_num, row.unit, row.value_text, row.t_valid, row.t_valid_end, quote, offsets.first, offsets.second,
       st.ingested, fact_ledger::provenance_hash(st.session_id, quote), "span_copy", row.precision, row.doubt.text(),
       row.payer, row.times});
  const std::int64_t event_id = conn.last_insert_rowid();
  conn.execute("UPDATE eg_event_mentions SET event_id_raw=? WHERE mention_id=?", {event_id, mention_id});
  ++report.n_committed;

  if (fact_ledger::verify_quote(conn, event_id)) {
    ++report.n_verified;
    certification::CertifyOptions options;
    options.subject_text = subject;
    options.trigger_text = trigger;
    options.anchor_text = value_span;
    options.anchor_span = value_as_a_word(quote, value_span, date_span);
    options.method = "span-copy";
    certification::certify_row_binding(conn, event_id, options);
  } else {
    ++report.n_quarantined;
  }
}

void post_write_steps(IngestState& st, const entities::entity_registry::RegistryEmbedFn& embed_fn, bool run_coref,
                      double min_verified_ratio, SpanIngestReport& report) {
  auto& conn = st.conn;
  entities::entity_registry::grow_registry(conn, st.session_id, embed_fn);
  report.n_deduped = fact_ledger::dedup_events(conn, 0, st.project);  // another day is another event
  report.n_superseded = entities::activate_and_supersede(conn, st.project);
  // A later sentence naming a thing unread, in this session or one stored
  // after it, keeps certified answers off the rows told before it; the
  // current states are read again where it changed a row.
  if (certification::read_later_sentences(conn, st.project) > 0)
    report.n_superseded += entities::activate_and_supersede(conn, st.project);
  fact_ingest::write_topic_coverage(conn, st.session_id, {});
  certification::repair_precision(conn, st.session_id);
  certification::rebuild_anchor_coverage(conn, st.session_id);
  if (run_coref && report.n_mentions > 0) {
    const auto candidates = entities::generate_coref_candidates(conn);
    const auto decisions = entities::rule_decide_coref(conn);
    const auto canonical = entities::materialize_canonical_events(conn);
    report.graph_stats = Json{{"candidates_new", candidates},
                              {"decisions",
                               Json{{"same", decisions.same},
                                    {"different", decisions.different},
                                    {"insufficient", decisions.insufficient}}},
                              {"canonical_new", canonical},
                              {"feed", "p33_span_copy"}};
  }
  if (report.n_committed > 0 &&
      static_cast<double>(report.n_verified) / static_cast<double>(std::max<std::int64_t>(1, report.n_committed)) <
          min_verified_ratio) {
    report.degraded = true;
    conn.execute("UPDATE fl_sessions SET degraded=1 WHERE session_id=?", {st.session_id});
  }
}

}  // namespace

SpanIngestReport ingest_session_span_copy(core::Connection& conn, std::string_view raw_text,
                                          std::string_view t_occurred, const llm::LLMFn& llm_fn,
                                          std::optional<std::string_view> t_ingested, double min_verified_ratio,
                                          const entities::entity_registry::RegistryEmbedFn& embed_fn, bool run_coref,
                                          bool soft_optional_spans, std::optional<std::string_view> project_id) {
  const std::string project = fact_ledger::require_project_id(project_id);
  entities::apply_event_graph_schema(conn);
  const std::string new_id = fact_ledger::session_sha(raw_text, project);
  const std::string legacy_id = fact_ledger::session_sha(raw_text);

  SpanIngestReport report;
  if (const auto stored = fact_ingest::stored_session_id(conn, new_id, legacy_id, project)) {
    report.session_id = *stored;
    report.skipped = true;
    return report;
  }
  report.session_id = new_id;

  // The two model passes need only the transcript, so they run before
  // anything is written: a model that fails leaves no trace of the session.
  const std::string body(common::cp_head(raw_text, kBodyChars));
  const auto first = reply_mentions(fact_ingest::parse_llm_json(llm_fn(
      common::format_template(SPAN_COPY_PROMPT, {{"types", fact_ingest::types_text()},
                                                 {"statuses", fact_ingest::statuses_text()},
                                                 {"t_occurred", std::string(t_occurred)},
                                                 {"session", body}}))));
  const auto second = reply_mentions(fact_ingest::parse_llm_json(
      llm_fn(common::format_template(SPAN_COMPLETENESS_PROMPT,
                                     {{"prev", first_pass_summary(first)}, {"session", body}}))));
  report.n_raw = static_cast<std::int64_t>(first.size() + second.size());
  auto mentions = _union_mentions(Json(first), Json(second));
  add_told_days(mentions, t_occurred);

  // Every write of the ingest is one unit: a batch of its own (the steps
  // below commit through ledger::commit_write, which defers to it), or a
  // savepoint of the caller's batch, so that a failure part-way takes back
  // the ingest's writes and not the caller's, who may go on with its batch.
  std::optional<ledger::BatchScope> batch;
  std::optional<ledger::Savepoint> savepoint;
  if (ledger::in_batch(conn))
    savepoint.emplace(conn);
  else
    batch.emplace(conn);
  if (const auto stored = fact_ingest::stored_session_id(conn, new_id, legacy_id, project)) {
    // Another writer stored the same transcript while the model ran.
    SpanIngestReport skipped;
    skipped.session_id = *stored;
    skipped.skipped = true;
    return skipped;
  }

  IngestState st{conn, new_id, project,
                 t_ingested && !t_ingested->empty() ? std::string(*t_ingested) : std::string(t_occurred),
                 std::string(common::cp_head(t_occurred, 10)), std::string(t_occurred), {}, {}, {}};
  for (const auto& m : mentions)
    st.statement_rows[common::lower(_norm_ws(common::strip(member_text(m, "quote").value_or(""))))].emplace_back(
        common::lower(_norm_ws(stripped(m, "subject_span").value_or(""))),
        common::lower(_norm_ws(stripped(m, "date_span").value_or(""))),
        common::lower(_norm_ws(stripped(m, "value_span").value_or(""))));
  const auto turns = fact_ingest::split_turns(raw_text);
  st.turn_ids = fact_ingest::store_transcript(conn, new_id, project, t_occurred, st.ingested, turns);
  for (const auto& turn : turns) st.turn_contents.push_back(turn.content);
  for (auto& m : mentions) write_mention(st, m, raw_text, soft_optional_spans, report);
  post_write_steps(st, embed_fn, run_coref, min_verified_ratio, report);
  if (batch)
    batch->commit();
  else
    savepoint->release();
  return report;
}

}  // namespace engine::memory::fact_ingest
