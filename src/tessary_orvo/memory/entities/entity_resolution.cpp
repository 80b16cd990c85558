#include "tessary_orvo/memory/entities/entity_resolution.hpp"

#include <algorithm>
#include <sstream>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "tessary_orvo/errors.hpp"
#include "tessary_orvo/memory/ledger/batch.hpp"

namespace tessary_orvo::memory::entities::entity_resolution {

namespace {

auto logger() { return common::named_logger("tessary_orvo.memory.entity_resolution"); }

bool is_stop(std::string_view token) {
  static const std::set<std::string, std::less<>> stop = {"in",  "an", "new", "to",  "for", "from", "of",  "my",
                                                          "and", "old", "the", "a",  "on",  "at",   "with"};
  return stop.count(token) > 0;
}

bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\''; }

/// Stems of a normalised text in text order, repeats kept. The token pattern
/// is ASCII, so every byte of a multi-byte character separates tokens.
std::vector<std::string> stem_list(std::string_view normed) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < normed.size()) {
    if (!token_char(normed[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < normed.size() && token_char(normed[j])) ++j;
    const std::string_view token = normed.substr(i, j - i);
    if (token.size() >= 3 && !is_stop(token)) {
      std::string stem(token);
      while (!stem.empty() && stem.back() == 's') stem.pop_back();
      out.push_back(std::move(stem));
    }
    i = j;
  }
  return out;
}

const common::Regex& reoccurrence() {
  static const common::Regex re(R"(\b(?:again|another|one\s+more|once\s+more|second|third|next)\b)",
                                common::Regex::Options{.caseless = true});
  return re;
}

const common::Regex& remention() {
  static const common::Regex re(
      R"(\b(?:the\s+same|that\s+same|this\s+same|aforementioned|previously\s+mentioned|as\s+i\s+mentioned|as\s+noted\s+earlier)\b)",
      common::Regex::Options{.caseless = true});
  return re;
}

}  // namespace

std::string _norm(std::optional<std::string_view> s) {
  const std::string lowered = common::lower(common::strip(s.value_or("")));
  std::string out;
  for (const auto& piece : common::split_whitespace(lowered)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::set<std::string> _stems(std::optional<std::string_view> s) {
  const auto list = stem_list(_norm(s));
  return std::set<std::string>(list.begin(), list.end());
}

std::optional<ValueSig> _value_sig(const quillmere::Value& vnum, std::optional<std::string_view> unit) {
  double value = 0.0;
  switch (vnum.type()) {
    case quillmere::Value::Type::null:
      return std::nullopt;
    case quillmere::Value::Type::integer:
    case quillmere::Value::Type::real:
      value = vnum.as_double();
      break;
    default: {
      const std::string& text = vnum.as_text();
      const auto parsed = common::parse_float(text);
      if (!parsed) throw ValueError("could not convert string to float: " + common::py_repr(text));
      value = *parsed;
    }
  }
  return ValueSig{common::py_round(value, 2), common::lower(unit.value_or(""))};
}

std::string discourse_signal(std::optional<std::string_view> text) {
  const std::string_view t = text.value_or("");
  if (reoccurrence().contains(t)) return "reoccurrence";
  if (remention().contains(t)) return "remention";
  return "neutral";
}

std::optional<std::string> collision_signature(std::optional<std::string_view> event_type,
                                               std::optional<std::string_view> day, const quillmere::Value& value_num,
                                               std::optional<std::string_view> unit,
                                               std::optional<std::string_view> entity,
                                               std::optional<std::string_view> predicate) {
  if (!event_type || event_type->empty() || !day || day->empty()) return std::nullopt;
  const auto heads = stem_list(_norm(entity));
  const std::string head = heads.empty() ? std::string() : heads.back();
  const auto pstems = _stems(predicate);
  const std::string pred = pstems.empty() ? std::string() : *pstems.begin();
  const auto vs = _value_sig(value_num, unit);
  std::string text = "(" + common::py_repr(*event_type) + ", " + common::py_repr(common::cp_head(*day, 10)) + ", ";
  text += vs ? "(" + common::float_repr(vs->value) + ", " + common::py_repr(vs->unit) + ")" : std::string("None");
  text += ", " + common::py_repr(head) + ", " + common::py_repr(pred) + ")";
  return common::sha256_hex(text).substr(0, 24);
}

std::int64_t assign_event_clusters(quillmere::Connection& conn) {
  const auto rows = conn.query(
      "SELECT f.event_id,f.event_type,COALESCE(f.t_valid,substr(s.t_occurred,1,10)),f.value_num,f.unit,f.entity,"
      "f.predicate,f.event_cluster_id FROM fl_fact_events f LEFT JOIN fl_sessions s ON s.session_id=f.session_id "
      "WHERE f.row_state IN ('active','superseded') AND f.dedup_of IS NULL");
  std::int64_t written = 0;
  std::vector<std::int64_t> unreadable;
  for (const auto& row : rows) {
    const std::int64_t event_id = row[0].as_int();
    std::optional<std::string> sig;
    try {
      sig = collision_signature(row[1].opt_text(), row[2].opt_text(), row[3], row[4].opt_text(), row[5].opt_text(),
                                row[6].opt_text());
    } catch (const ValueError&) {
      // One unreadable value must not fail every later activation of every
      // project: the row proposes no collision and the pass goes on.
      unreadable.push_back(event_id);
    }
    if (sig == row[7].opt_text()) continue;
    conn.execute("UPDATE fl_fact_events SET event_cluster_id=? WHERE event_id=?", {sig, event_id});
    ++written;
  }
  if (!unreadable.empty()) {
    std::sort(unreadable.begin(), unreadable.end());
    std::string ids;
    for (const auto id : unreadable) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    logger()->warn("collision signature skipped for unreadable value_num: event ids [{}]", ids);
  }
  ledger::commit_write(conn);
  return written;
}

}  // namespace tessary_orvo::memory::entities::entity_resolution
