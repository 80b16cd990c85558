/*
 * Turns verified memories into the text that a model reads. The context policy behind the bridge
 * chooses and orders the candidates; the code here sorts them into facts, relations and
 * abstractions, can drop facts that share a source with a relation, and writes the rest as headed
 * sections with the ids recorded per layer. The per-request delta takes the same road from policy
 * to text, but leaves abstractions out and reports no ids or token count. The layer filler at the
 * end works without the policy, by a budget of its own.
 */
#include "engine/memory/recall/context/pack.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <set>
#include <utility>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/policy/bridges/private_context_policy.hpp"

namespace engine::memory::context {

namespace {

// Compared with the plan's policy version to tell that no policy decided. pack then adds a warning
// and still builds its block, while render_query_facts returns an empty text.
constexpr std::string_view UNAVAILABLE_POLICY = "private-context-unavailable";

bool is_fact(const std::string& kind) { return kind == "fact"; }
// Both kind names lead to the same section and the same rendering.
bool is_relation(const std::string& kind) { return kind == "assertion" || kind == "relation"; }
bool is_abstraction(const std::string& kind) { return kind == "abstraction"; }

std::int64_t estimate(const TokenEstimator& estimator, std::string_view text) {
  return estimator ? estimator(text) : default_token_estimator(text);
}

// A comparison key of one provenance element, equal exactly when the
// elements are equal as values of the scripting world's set: 5, 5.0 and
// true meet, 5 and "5" do not, NaN meets nothing. Nullopt for NaN.
// Throws std::invalid_argument for an array or object (unhashable there).
std::optional<std::string> element_key(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
      return "z";
    case T::boolean:
      return v.get<bool>() ? "n:1" : "n:0";
    case T::number_integer:
      return "n:" + std::to_string(v.get<std::int64_t>());
    case T::number_unsigned:
      return "n:" + std::to_string(v.get<std::uint64_t>());
    case T::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return std::nullopt;
      // Whole floats take the "n:" form so that 5.0 becomes "n:5" and meets the integer 5; 2.5
      // goes to the "f:" form.
      if (std::isfinite(d) && d == std::trunc(d)) {
        // Integral values meet the integer of the same magnitude; "%.0f"
        // writes the binary value's exact decimal digits.
        char buf[400];
        // Negative zero is replaced first because it would print as "-0" and miss the integer 0.
        // The buffer holds the longest finite double, 309 digits with a sign and the terminator.
        std::snprintf(buf, sizeof buf, "%.0f", d == 0.0 ? 0.0 : d);
        return "n:" + std::string(buf);
      }
      return "f:" + common::float_repr(d);
    }
    case T::string:
      // The prefix keeps the string "5" ("s:5") apart from the number 5 ("n:5").
      return "s:" + v.get<std::string>();
    case T::binary:
      if (common::is_big_integer(v)) return "n:" + common::big_integer_text(v);
      break;
    default:
      break;
  }
  throw std::invalid_argument("unhashable provenance element");
}

// The item's episode ids: the elements of its provenance when that is a
// JSON list of hashable values, else none.
std::set<std::string> episode_ids(const store::Routable& r) {
  std::set<std::string> ids;
  try {
    const nlohmann::ordered_json parsed = common::parse_json(r.provenance.empty() ? "[]" : r.provenance);
    if (!parsed.is_array()) return {};
    for (const auto& element : parsed) {
      // A NaN is skipped and the other ids stay, whereas a nested list or object throws and
      // discards them all: [1, [2]] gives no ids, not just 1.
      if (auto key = element_key(element)) ids.insert(std::move(*key));
    }
  } catch (const std::invalid_argument&) {  // JsonDecodeError or an unhashable element
    return {};
  }
  return ids;
}

bool shares_an_element(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const auto& x : a) {
    if (b.contains(x)) return true;
  }
  return false;
}

// Drops the facts whose episode ids meet those of any relation.
void drop_facts_sourced_by_relations(std::vector<const store::Proposed*>& facts,
                                     const std::vector<const store::Proposed*>& relations) {
  std::set<std::string> relation_episodes;
  for (const store::Proposed* p : relations) relation_episodes.merge(episode_ids(p->routable));
  if (relation_episodes.empty()) return;
  std::erase_if(facts, [&](const store::Proposed* p) { return shares_an_element(episode_ids(p->routable), relation_episodes); });
}

struct Section {
  std::string_view heading;
  std::vector<std::string> lines;
};

}  // namespace

std::int64_t default_token_estimator(std::string_view text) {
  // Four code points count as one token, rounded down but at least 1: 11 code points give 2, and
  // an empty text still gives 1.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(common::cp_len(text) / 4));
}

const std::map<std::string, std::string, std::less<>>& E5_HEDGE_LABELS() {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"high", "Established pattern"}, {"med", "Probable pattern"}, {"low", "Tentative pattern"}};
  return labels;
}

// Takes the first form available: the prepared pack text, then subject, relation and optional
// object joined by blanks, then the plain text. A missing subject or relation rules out the joined
// form.
std::string _render_relation(const store::Proposed& p) {
  const store::Routable& r = p.routable;
  if (r.pack_text && !r.pack_text->empty()) return *r.pack_text;
  if (r.subject && !r.subject->empty() && r.relation && !r.relation->empty()) {
    std::string line = *r.subject + " " + *r.relation;
    if (r.object && !r.object->empty()) line += " " + *r.object;
    return std::string(common::strip(line));
  }
  return r.text;
}

std::string _render_abstraction(const store::Proposed& p) {
  const store::Routable& r = p.routable;
  const auto& labels = E5_HEDGE_LABELS();
  const auto label = r.confidence ? labels.find(*r.confidence) : labels.end();
  // The hedge needs both a known confidence and a non-zero count: "high" with 5 gives "Established
  // pattern (5 observations): " before the text. Otherwise the text stands without a label.
  if (label != labels.end() && r.evidence_count && *r.evidence_count != 0) {
    return label->second + " (" + std::to_string(*r.evidence_count) + " observations): " + r.text;
  }
  return r.text;
}

// Planning comes first, then grouping, source dedup, rendering and the final count. Later steps
// can only remove candidates from the plan's selection, never add any.
PackResult pack(std::string_view invariant_memory, std::span<const store::Proposed> verified, const PackOptions& options) {
  static const LocalRuntimeConfig defaults;
  const LocalRuntimeConfig& config = options.config ? *options.config : defaults;
  PackResult result;

  const std::string_view rules = common::strip(invariant_memory);
  // Absent rules must be priced at 0 here, because the default estimator charges 1 even for an
  // empty text.
  const std::int64_t invariant_cost = rules.empty() ? 0 : estimate(options.estimator, rules);
  const bridges::ContextArgs plan_args{.query_kind = options.query_kind,
                                       .client_max_budget = options.client_max_budget,
                                       .decision = {std::nullopt, options.engine_client}};
  const auto [selected, plan] = bridges::plan_context_candidates(verified, invariant_cost, plan_args);
  if (plan.policy_version == UNAVAILABLE_POLICY) result.warnings.emplace_back(PACK_POLICY_UNAVAILABLE_WARNING);

  std::vector<const store::Proposed*> facts, relations, abstractions;
  // Each group keeps the order in which the plan returned its items. An item of any other kind
  // enters no section and no layer.
  for (const store::Proposed* p : selected) {
    const std::string& kind = p->routable.kind;
    if (is_fact(kind)) facts.push_back(p);
    else if (is_relation(kind)) relations.push_back(p);
    else if (is_abstraction(kind)) abstractions.push_back(p);
  }
  // Runs after the plan, so the room of a dropped fact is not offered to another candidate. Only
  // relations that the plan selected can displace a fact.
  if (config.pack_dedup_assertion_sources && !facts.empty() && !relations.empty()) {
    drop_facts_sourced_by_relations(facts, relations);
  }

  Section fact_section{"## Key facts", {}}, relation_section{"## Relations", {}}, gist_section{"## Project gist", {}};
  // Indexing creates the entries, so all three layers are present even when no item falls into
  // them.
  auto& l2 = result.layers["L2"];
  auto& l3 = result.layers["L3"];
  auto& l4 = result.layers["L4"];
  for (const store::Proposed* p : facts) {
    fact_section.lines.push_back("- " + p->routable.text);
    // Each id is stored beside its line, after the dedup, so the layers name just what the block
    // shows.
    l2.push_back(p->routable.id);
  }
  for (const store::Proposed* p : relations) {
    relation_section.lines.push_back("- " + _render_relation(*p));
    l3.push_back(p->routable.id);
  }
  for (const store::Proposed* p : abstractions) {
    gist_section.lines.push_back(_render_abstraction(*p));
    l4.push_back(p->routable.id);
  }

  // An empty project id would leave a blank at the end of the title line; the strip removes it.
  std::string body(common::rstrip("# Project memory: " + options.project_id));
  body += "\n";
  // Relies on the body ending in a line feed: the first feed added here then makes the blank line
  // above the heading, and the last one restores that state for the next section.
  auto add_section = [&body](std::string_view heading, std::span<const std::string> lines) {
    body += "\n";
    body += heading;
    for (const auto& line : lines) {
      body += "\n";
      body += line;
    }
    body += "\n";
  };
  if (!rules.empty()) {
    // The rules go in as one entry without a bullet, so line breaks inside them stay as written.
    const std::string rules_line(rules);
    add_section("## Locked rules", std::span<const std::string>(&rules_line, 1));
  }
  for (const Section* s : {&fact_section, &relation_section, &gist_section}) {
    if (!s->lines.empty()) add_section(s->heading, s->lines);
  }
  // Only the size of the stripped view is used, which is why shrinking the very string it looks
  // into works. The block then ends in exactly one line feed.
  body.resize(common::rstrip(body).size());
  body += "\n";

  // Measured on the finished text, headings and rules included, and before the move below empties
  // the body.
  result.token_count = estimate(options.estimator, body);
  result.block_text = std::move(body);
  result.policy_version = plan.policy_version;
  result.policy_watermark = plan.watermark;
  return result;
}

std::string render_query_facts(std::span<const store::Proposed> supported, const DeltaOptions& options) {
  // Declared at function level because the span may point into it until the function returns. It
  // is filled only when an abstraction has to be left out; otherwise the caller's items are used
  // without a copy.
  std::vector<store::Proposed> kept_copy;
  std::span<const store::Proposed> kept = supported;
  const auto renderable = [](const store::Proposed& p) { return !is_abstraction(p.routable.kind); };
  if (!std::all_of(supported.begin(), supported.end(), renderable)) {
    std::copy_if(supported.begin(), supported.end(), std::back_inserter(kept_copy), renderable);
    kept = kept_copy;
  }
  if (kept.empty()) return "";

  const bridges::ContextArgs plan_args{.decision = {std::nullopt, options.engine_client}};
  // The locked rules are not part of this text, so their cost is given as 0.
  const auto [selected, plan] = bridges::plan_context_candidates(kept, 0, plan_args);
  if (selected.empty() || plan.policy_version == UNAVAILABLE_POLICY) return "";

  std::string delta = "## Relevant to this request";
  for (const store::Proposed* p : selected) {
    delta += "\n- ";
    delta += is_relation(p->routable.kind) ? _render_relation(*p) : p->routable.text;
  }
  delta += "\n";
  return delta;
}

FilledLayer _fill_layer(std::span<const store::Proposed> items, std::int64_t budget, const TokenEstimator& estimator,
                        const std::function<std::string(const store::Proposed&)>& render) {
  FilledLayer layer;
  for (const store::Proposed& p : items) {
    std::string line = render(p);
    const std::int64_t cost = estimate(estimator, line);
    // The first line is taken even when it alone exceeds the budget, so a non-empty input never
    // yields an empty layer. After that, the first line that does not fit ends the fill: with
    // budget 10 and costs 6, 5 and 2, only the 6 is kept and the 2 is not tried.
    if (layer.tokens_used + cost > budget && !layer.lines.empty()) break;
    layer.lines.push_back(std::move(line));
    layer.ids.push_back(p.routable.id);
    layer.tokens_used += cost;
  }
  return layer;
}

}  // namespace engine::memory::context
