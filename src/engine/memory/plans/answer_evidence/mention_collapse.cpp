/*
 * Keeps a sum from counting one amount twice when it is told again in another turn. Number anchors
 * are compared pairwise by value, unit and the words around them; proven retellings are joined
 * into groups, and each group adds its earliest value once. The aggregate step prepares the
 * anchors from the turns and turns the collapse into an answer or an abstention. The hot-path gate
 * then compares a proposed numeric answer with that total, loading the turns only once it knows
 * the answer holds a number.
 */
#include "engine/memory/plans/answer_evidence/mention_collapse.hpp"

#include <cmath>
#include <map>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/plans/answer_evidence/numeric_answer.hpp"
#include "engine/memory/facts/fact_ledger/unit_shape.hpp"

namespace engine::memory::answer_evidence::mention_collapse {

namespace {

// The lower edge of the band in which identity is neither proven nor refuted.
constexpr double kAmbiguityFloor = 0.35;

// Covers lead-ins that mark a repeated statement, together with the colons, blanks, commas, dots
// and hyphens after them. They are removed so that they do not lower the word overlap between a
// statement and its retelling.
const common::Regex& discourse_prefix() {
  static const common::Regex re(
      std::string(common::PY_SPACE) +
          "*(?:again|yes|yep|yeah|reminder|note|also|okay|ok|right|as" + std::string(common::PY_SPACE) + "+said|as" +
          std::string(common::PY_SPACE) + "+logged|as" + std::string(common::PY_SPACE) + "+noted)[:" +
          std::string(common::PY_SPACE_SET) + R"(,.\-]*)",
      common::Regex::Options{.caseless = true});
  return re;
}

bool is_segment_delimiter(char32_t c) {
  return c == U'.' || c == U';' || c == U'\n' || c == U'\r' || c == U'\u2022' || c == U'\u00b7';
}

// A letter or digit of the token class: ASCII, plus the four letters whose
// simple case mapping is an ASCII letter (a case-blind [a-z0-9] admits them).
bool is_token_cp(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == 0x130 ||
         c == 0x131 || c == 0x17F || c == 0x212A;
}

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : common::py_repr(v); }

// A key that is absent and one whose value does not count as set both give null, so callers need a
// single test. The pointer refers into `object` and is valid only while that lives unchanged.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && common::is_set(*it) ? &*it : nullptr;
}

std::optional<std::string> canonical_unit_of(const std::optional<std::string>& shape) {
  if (!shape) return std::nullopt;
  return fact_ledger::canonical_optional_unit(std::optional<std::string_view>(*shape));
}

// An empty turn id matches nothing, not even another empty one, so anchors without a known turn
// are treated as coming from different turns.
bool same_utterance(const IndexedAnchor& a, const IndexedAnchor& b) {
  return !a.turn_id.empty() && !b.turn_id.empty() && a.turn_id == b.turn_id;
}

double plain_sum(const std::vector<double>& values) {
  double sum = 0.0;
  for (const double v : values) sum += v;
  return sum;
}

// Union-find with path halving; the later root joins the earlier one.
struct Groups {
  std::vector<std::size_t> parent;
  explicit Groups(std::size_t n) : parent(n) {
    for (std::size_t k = 0; k < n; ++k) parent[k] = k;
  }
  // Each step points a node at its grandparent, which shortens the path for later lookups without
  // needing recursion.
  std::size_t find(std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  // The root is not necessarily the lowest member. After uniting (0,2) and then (1,2), 2 already
  // leads to 0, so 0 is hung under 1 and the root is 1. Code that needs the earliest member must
  // look for it separately.
  void unite(std::size_t x, std::size_t y) {
    const std::size_t rx = find(x), ry = find(y);
    if (rx != ry) parent[ry] = rx;
  }
};

}  // namespace

// Words too common to show that two contexts speak of the same event. Entries must be lower case,
// because the lookup happens after lowering. The transparent comparator allows lookups by string
// view.
const std::set<std::string, std::less<>>& _STOP() {
  static const std::set<std::string, std::less<>> stop{
      "a",  "an",  "and", "are", "as",    "at",    "be",   "been", "but",  "by",   "for",
      "from", "had", "has", "have", "he",  "i",     "in",   "is",   "it",   "its",  "my",
      "not", "of",  "on",  "or",  "our",  "she",   "so",   "that", "the",  "these", "they",
      "this", "those", "to", "was", "we",   "were",  "with", "you",  "your"};
  return stop;
}

std::set<std::string> _tokens(std::optional<std::string_view> text) {
  std::set<std::string> out;
  const std::string_view t = text.value_or(std::string_view{});
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t len = 0;
    const char32_t c = common::decode_at(t, pos, len);
    if (!is_token_cp(c)) {
      pos += len;
      continue;
    }
    const std::size_t start = pos;
    std::size_t cps = 0;
    bool ascii = true;
    while (pos < t.size()) {
      const char32_t d = common::decode_at(t, pos, len);
      if (!is_token_cp(d)) break;
      ascii = ascii && d < 0x80;
      ++cps;
      pos += len;
    }
    if (cps < 2) continue;
    const std::string_view run = t.substr(start, pos - start);
    // ASCII runs take the cheaper lowering; the four non-ASCII letters admitted by the token class
    // need the full one.
    std::string low = ascii ? common::ascii_lower(run) : common::lower(run);
    if (!_STOP().contains(low)) out.insert(std::move(low));
  }
  return out;
}

namespace {

// Shared tokens divided by distinct tokens on both sides: {paid, 40, books} against {paid, 40,
// shoes} is 2 / (3 + 3 - 2) = 0.5. Two empty sets count as equal, which also avoids dividing by
// zero, while one empty set shares nothing.
double jaccard(const std::set<std::string>& ta, const std::set<std::string>& tb) {
  if (ta.empty() && tb.empty()) return 1.0;
  if (ta.empty() || tb.empty()) return 0.0;
  std::size_t common_count = 0;
  for (const auto& token : ta) common_count += tb.contains(token) ? 1 : 0;
  return static_cast<double>(common_count) / static_cast<double>(ta.size() + tb.size() - common_count);
}

// The identity test with the context tokens of each side computed on first
// need by `tokens_of` (the collapse computes each anchor's tokens once).
template <class TokensOf>
Identity identity_with(const IndexedAnchor& a, const IndexedAnchor& b, double overlap_min, double overlap_min_unitless,
                       double value_eps, TokensOf&& tokens_of) {
  // Two mentions inside one turn are separate amounts even when value and unit agree, so this test
  // comes first. The cheap tests all precede the tokenizing, which is then skipped for pairs
  // already refuted.
  if (same_utterance(a, b))
    return {false, 0.0, a.source_span == b.source_span ? "identical-span-same-turn" : "same-utterance-not-retell"};
  if (std::fabs(a.value - b.value) > value_eps) return {false, 0.0, "value-mismatch"};
  const auto ua = canonical_unit_of(a.unit_shape), ub = canonical_unit_of(b.unit_shape);
  // Optionals are compared here, so two missing units agree, but a missing unit never matches a
  // known one.
  if (ua != ub) return {false, 0.0, "unit-mismatch"};
  // Both returned references are in use at once, and the order of the two calls is not fixed.
  // `tokens_of` must therefore keep each side's set in its own stable storage.
  const double ov = jaccard(tokens_of(0), tokens_of(1));
  // The units are equal by now, so this asks whether a unit is known at all. An overlap exactly at
  // the threshold still proves identity.
  const double threshold = ua && ub ? overlap_min : overlap_min_unitless;
  if (ov < threshold) return {false, ov, "context-overlap-below-threshold"};
  return {true, ov, "cross-turn-value-unit-local-context"};
}

}  // namespace

double lexical_overlap(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  return jaccard(_tokens(a), _tokens(b));
}

// Cuts out the sentence or line around the span [start, end), counted in code points. Out-of-range
// offsets are clamped so that 0 <= start <= end <= size. In "Paid 12.50. Then left" the span 5 to
// 10 gives "Paid 12.50": the dot at 7 lies inside the span and is ignored, and the one at 10 ends
// the segment.
std::string local_segment(std::optional<std::string_view> text, std::int64_t start, std::int64_t end) {
  if (!text || text->empty()) return "";
  const std::u32string t = common::to_u32(*text);
  const auto size = static_cast<std::int64_t>(t.size());
  start = std::max<std::int64_t>(0, std::min(start, size));
  end = std::max(start, std::min(end, size));
  std::int64_t left = 0;
  for (std::int64_t k = 0; k < size; ++k) {
    if (!is_segment_delimiter(t[k])) continue;
    // Only delimiters wholly before the span may move the left edge, which keeps left <= start and
    // the substring length from going negative.
    if (k + 1 > start) break;
    left = k + 1;
  }
  std::int64_t right = size;
  for (std::int64_t k = end; k < size; ++k)
    if (is_segment_delimiter(t[k])) {
      right = k;
      break;
    }
  const std::string segment = common::from_u32(std::u32string_view(t).substr(left, right - left));
  const std::string_view trimmed = common::strip(segment);
  if (!trimmed.empty()) return std::string(trimmed);
  // The surrounding segment is blank, so the text of the span itself is returned.
  return common::from_u32(std::u32string_view(t).substr(start, end - start));
}

std::string normalize_retell_text(std::optional<std::string_view> text) {
  std::string t(common::strip(text.value_or(std::string_view{})));
  for (int pass = 0; pass < 3; ++pass) {
    const auto m = discourse_prefix().match(t);
    const std::string rest(common::strip(m ? std::string_view(t).substr(m->end()) : std::string_view(t)));
    if (rest == t) break;
    t = rest;
  }
  return t;
}

// Finds the words used to compare an anchor: the segment of its context around the first
// occurrence of its raw text. The whole context is used when the raw text is blank or not found,
// and the raw text alone when there is no context.
std::string local_context_for_anchor(const IndexedAnchor& a) {
  const std::string& ctx = a.raw_context;
  const std::string_view raw = common::strip(a.raw);
  if (ctx.empty()) return normalize_retell_text(raw);
  // Searching for an empty string would succeed at 0 and wrongly narrow the context to its first
  // segment.
  const std::size_t at = raw.empty() ? std::string::npos : ctx.find(raw);
  if (at == std::string::npos) return normalize_retell_text(ctx);
  // `find` gives a byte offset while `local_segment` counts code points, so the prefix is measured
  // again.
  const auto p = static_cast<std::int64_t>(common::cp_len(std::string_view(ctx).substr(0, at)));
  return normalize_retell_text(local_segment(ctx, p, p + static_cast<std::int64_t>(common::cp_len(raw))));
}

Identity mention_identity(const IndexedAnchor& a, const IndexedAnchor& b, double overlap_min,
                          double overlap_min_unitless, double value_eps) {
  // The array outlives the callback, so the references it returns stay valid while the two sets
  // are compared.
  std::set<std::string> tokens[2];
  return identity_with(a, b, overlap_min, overlap_min_unitless, value_eps, [&](int side) -> const std::set<std::string>& {
    tokens[side] = _tokens(local_context_for_anchor(side ? b : a));
    return tokens[side];
  });
}

Json CollapseResult::to_dict() const {
  Json pair_list = Json::array();
  for (const auto& p : pairs)
    pair_list.push_back(Json{{"i", p.i}, {"j", p.j}, {"overlap", p.overlap}, {"proven", p.proven}, {"reason", p.reason}});
  return Json{{"status", status},
              {"original_values", original_values},
              {"collapsed_values", collapsed_values},
              {"original_sum", original_sum},
              {"collapsed_sum", collapsed_sum},
              {"n_merged", n_merged},
              {"pairs", std::move(pair_list)},
              {"reason", reason}};
}

// Compares every pair of indexed anchors and sums one value per group of proven retellings.
// Amounts of 40 and 40 from two turns with matching context give an original sum of 80, a
// collapsed sum of 40 and one merge. Other dispositions are left out of both sums.
CollapseResult collapse_mentions(const std::vector<IndexedAnchor>& anchors, double overlap_min,
                                 double overlap_min_unitless, double value_eps, bool abstain_if_ambiguous) {
  // These pointers refer into `anchors`, and every index below, including the recorded i and j,
  // counts positions in this filtered list.
  std::vector<const IndexedAnchor*> kept;
  for (const auto& a : anchors)
    if (a.disposition == "indexed") kept.push_back(&a);
  CollapseResult result;
  for (const auto* a : kept) result.original_values.push_back(a->value);
  result.original_sum = plain_sum(result.original_values);
  const std::size_t n = kept.size();
  if (n <= 1) {
    result.status = "UNCHANGED";
    result.collapsed_values = result.original_values;
    result.collapsed_sum = result.original_sum;
    result.reason = "singleton-or-empty";
    return result;
  }
  std::vector<std::optional<std::string>> units;
  for (const auto* a : kept) units.push_back(canonical_unit_of(a->unit_shape));
  // Each anchor's context tokens, computed the first time a pair needs them.
  std::vector<std::optional<std::set<std::string>>> tokens(n);
  const auto tokens_at = [&](std::size_t k) -> const std::set<std::string>& {
    // The vector has its full size from the start, so filling one entry does not move the set
    // another reference points to.
    if (!tokens[k]) tokens[k] = _tokens(local_context_for_anchor(*kept[k]));
    return *tokens[k];
  };
  Groups groups(n);
  bool ambiguous = false;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // Values apart are never merged nor recorded, whatever the turns.
      if (std::fabs(kept[i]->value - kept[j]->value) > value_eps) continue;
      const Identity id = identity_with(*kept[i], *kept[j], overlap_min, overlap_min_unitless, value_eps,
                                        [&](int side) -> const std::set<std::string>& { return tokens_at(side ? j : i); });
      // Values are already known to agree here, so the units decide. Equal values with different
      // units match none of the branches below and leave no pair record.
      const bool same_value_unit = std::fabs(kept[i]->value - kept[j]->value) <= value_eps && units[i] == units[j];
      const bool same_turn = same_utterance(*kept[i], *kept[j]);
      const auto record = [&](bool proven, std::string reason) {
        result.pairs.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), id.overlap, proven,
                                std::move(reason)});
      };
      if (id.proven) {
        groups.unite(i, j);
        record(true, id.reason);
      } else if (same_value_unit && !same_turn) {
        const double threshold = units[i] ? overlap_min : overlap_min_unitless;
        // With a threshold of 0.6, an overlap of 0.5 is ambiguous and one of 0.2 is simply a
        // different mention. Neither is merged; only the first can lead to an abstention.
        if (kAmbiguityFloor <= id.overlap && id.overlap < threshold) {
          record(false, "ambiguous-overlap");
          ambiguous = true;
        } else {
          record(false, id.reason);
        }
      } else if (same_value_unit) {
        record(false, "same-utterance-not-retell");
      }
    }
  }
  // Groups in order of their lowest member; the earliest member survives.
  std::map<std::size_t, std::size_t> first_of_root;
  std::vector<double> collapsed;
  // `emplace` succeeds only for the first index seen under a root, so walking upwards keeps the
  // lowest member whichever node became the root.
  for (std::size_t k = 0; k < n; ++k)
    if (first_of_root.emplace(groups.find(k), k).second) collapsed.push_back(kept[k]->value);
  result.collapsed_sum = plain_sum(collapsed);
  result.n_merged = static_cast<std::int64_t>(n - collapsed.size());
  // Abstaining takes both an ambiguous pair and merges that moved the total by more than
  // `value_eps`. The collapsed figures are still reported with that status.
  if (abstain_if_ambiguous && ambiguous && std::fabs(result.collapsed_sum - result.original_sum) > value_eps) {
    result.status = "ABSTAIN";
    result.collapsed_values = std::move(collapsed);
    result.reason = "ambiguous-mention-identity-changes-total";
  } else if (result.n_merged == 0) {
    result.status = "UNCHANGED";
    result.collapsed_values = result.original_values;
    result.collapsed_sum = result.original_sum;
    result.reason = "no-proven-collapses";
  } else {
    result.status = "COLLAPSED";
    result.collapsed_values = std::move(collapsed);
    result.reason = "proven-cross-turn-mention-collapse";
  }
  return result;
}

// Narrows each anchor's context to its own segment of the turn text before collapsing, so that
// unrelated sentences of the same turn do not affect the overlap. A null sum accompanies every
// abstention, which keeps it distinct from a real total of 0.
Json aggregate_sum_collision_gated(const Json& scope_turns, std::optional<std::string_view> unit_shape,
                                   std::string_view session_id, double overlap_min, double overlap_min_unitless) {
  const std::vector<IndexedAnchor> index = certification::build_anchor_index(scope_turns, session_id);
  // The turn-text table; a later turn with the same key replaces an earlier one.
  std::map<std::string, std::string, std::less<>> texts;
  if (scope_turns.is_array()) {
    std::size_t number = 0;
    for (const auto& turn : scope_turns) {
      // Counted before the type check, so a skipped entry still uses up its number and "t3" means
      // the third array entry.
      ++number;
      if (!turn.is_object()) continue;
      const Json* id = member(turn, "turn_id");
      const Json* content = member(turn, "content");
      if (!content) content = member(turn, "text");
      texts[id ? text_form(*id) : "t" + std::to_string(number)] =
          common::drop_invalid_utf8(content ? text_form(*content) : "");
    }
  }
  const auto wanted = unit_shape ? fact_ledger::canonical_optional_unit(unit_shape) : std::nullopt;
  std::vector<IndexedAnchor> in_scope;
  for (const auto& anchor : index) {
    if (anchor.disposition != "indexed") continue;
    // Without a requested unit every indexed anchor is in scope. A requested unit that has no
    // canonical form matches only anchors that have none either.
    if (unit_shape && canonical_unit_of(anchor.unit_shape) != wanted) continue;
    IndexedAnchor copy = anchor;
    const auto it = texts.find(anchor.turn_id);
    if (it != texts.end() && !it->second.empty()) {
      // The source span is used as offsets into the full turn text, so the segment must be cut
      // from there and not from the anchor's existing context. An empty result leaves that context
      // in place.
      std::string segment = local_segment(it->second, anchor.source_span.first, anchor.source_span.second);
      if (!segment.empty()) copy.raw_context = std::move(segment);
    }
    in_scope.push_back(std::move(copy));
  }
  if (in_scope.empty())
    return Json{{"status", "ABSTAIN"}, {"reason", "no-in-scope-anchors"}, {"sum", nullptr}, {"collapse", nullptr}};
  const CollapseResult collapse = collapse_mentions(in_scope, overlap_min, overlap_min_unitless);
  if (collapse.status == "ABSTAIN")
    return Json{{"status", "ABSTAIN"}, {"reason", collapse.reason}, {"sum", nullptr}, {"collapse", collapse.to_dict()}};
  return Json{{"status", "ANSWER"},
              {"reason", collapse.reason},
              {"sum", collapse.collapsed_sum},
              {"n_values", collapse.collapsed_values.size()},
              {"n_merged", collapse.n_merged},
              {"collapse", collapse.to_dict()}};
}

std::pair<bool, std::string> hot_path_collision_sum(core::Connection& conn, std::optional<std::string_view> answer,
                                                    const std::vector<std::int64_t>& support_ids,
                                                    std::optional<std::string_view> unit_shape,
                                                    bool fail_closed_if_no_scope, std::string_view session_id,
                                                    double value_eps) {
  // Holding the turns here lets the callback return a reference and keeps repeated calls from
  // reading the database again. Answers settled before the callback runs cost no read.
  std::optional<Json> loaded;
  const SupportingTurns turns = [&]() -> const Json& {
    if (!loaded) loaded = supporting_turns(conn, support_ids);
    return *loaded;
  };
  return hot_path_collision_sum(turns, answer, unit_shape, fail_closed_if_no_scope, session_id, value_eps);
}

// The flag says whether the answer may pass and the string says why. Blank answers, "don't know"
// and answers without a parsed value pass before any turn is loaded.
std::pair<bool, std::string> hot_path_collision_sum(const SupportingTurns& load, std::optional<std::string_view> answer,
                                                    std::optional<std::string_view> unit_shape,
                                                    bool fail_closed_if_no_scope, std::string_view session_id,
                                                    double value_eps) {
  const std::string a(common::strip(answer.value_or(std::string_view{})));
  if (a.empty() || common::lower(a).find("don't know") != std::string::npos) return {true, "abstention"};
  const ParsedAnswer parsed = parse_numeric_answer(a);
  if (!parsed.value) return {true, "non-numeric-out-of-scope"};
  const Json& turns = load();
  if (turns.empty()) {
    if (fail_closed_if_no_scope) return {false, "collision-sum: no scope text for SUM"};
    return {true, "collision-sum: skipped-no-scope"};
  }
  // The unit stated in the answer takes precedence over the caller's. The view refers into
  // `parsed`, which must stay alive until the aggregation is done.
  const std::optional<std::string_view> unit =
      parsed.unit_shape ? std::optional<std::string_view>(*parsed.unit_shape) : unit_shape;
  const Json res = aggregate_sum_collision_gated(turns, unit, session_id);
  if (res["status"] == "ABSTAIN")
    return {false, "collision-sum: ABSTAIN (" + res["reason"].get<std::string>() + ")"};
  const std::int64_t merged = res.value("n_merged", std::int64_t{0});
  // The total is compared only when something was merged; with no proven retelling there is no
  // double count for this gate to judge.
  if (merged <= 0) return {true, "collision-sum: no-proven-retells"};
  const double gated = res["sum"].get<double>();
  const std::string n = std::to_string(merged);
  // With 40 told twice and a separate 10, the plain sum is 90 and the gated one 50, so an answer
  // of 90 is refused and 50 passes.
  if (std::fabs(*parsed.value - gated) > value_eps)
    return {false, "collision-sum: double-count mismatch answer=" + common::float_repr(*parsed.value) +
                       " gated=" + common::float_repr(gated) + " n_merged=" + n};
  return {true, "collision-sum: ALLOW (gated=" + common::float_repr(gated) + ", n_merged=" + n + ")"};
}

}  // namespace engine::memory::answer_evidence::mention_collapse
