/*
 * Turns an entity phrase into stored entity names by gathering local evidence for each name and
 * letting the entity policy choose. resolve_entity_set weighs the project's active entities by
 * attribute words, external membership and embedding similarity; _typed_refine stays within one
 * event type and weighs qualifier words found in names and quotes. Both compare words after the
 * same normalising and cutting of trailing "s", so a change to either step must reach both sides
 * of a comparison. Results go back by value, apart from flags set in the caller's meta map.
 */
#include "engine/memory/answer/certified/entity_set.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"
#include "engine/memory/policy/bridges/private_entity_policy.hpp"
#include "engine/memory/facts/entities/external_membership.hpp"
#include "engine/memory/facts/fact_ledger/active_entities.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace engine::memory::certified {

namespace {

// Tokens are tested against this list before their trailing "s" is cut, so "times" needs its own
// entry beside "time".
constexpr std::array<std::string_view, 23> kStop = {"of",   "my",    "a",    "on",  "at",  "much", "in",  "to",
                                                    "the",  "went",  "time", "did", "times", "'s", "with", "an",
                                                    "s",    "for",   "go",   "many", "i",  "how", "do"};
// Dropped only on the first pass of attribute_matches, which takes these words back when too few
// others remain.
constexpr std::array<std::string_view, 13> kAttributeStopExtras = {"were", "was",  "did",  "this",  "got",
                                                                   "went", "the",  "lost", "had",   "that",
                                                                   "then", "there", "made"};

const common::Regex& relative_word() {
  static const common::Regex re(R"(\b(?:where|when|that|which|whose|with)\b)");
  return re;
}
const common::Regex& ascii_word() {
  static const common::Regex re("[a-z0-9_]+");
  return re;
}
// White space is left out of the match so that word boundaries survive; replacing the rest by a
// blank turns "doctor's" into "doctor s".
const common::Regex& non_word() {
  static const common::Regex re("[^\\w" + std::string(common::PY_SPACE_SET) + "]");
  return re;
}

bool in(std::string_view token, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), token) != words.end();
}

// Stripped ASCII word tokens of at least 3 characters, minus the stop lists.
std::set<std::string> word_tokens(std::string_view text, bool attribute_stops) {
  std::set<std::string> out;
  for (const auto& m : ascii_word().find_all(text)) {
    const std::string_view t = m.str();
    // Length is measured before the cut, so "gas" passes and is stored as "ga". The evidence words
    // in attribute_matches are measured and cut the same way, so the two still meet.
    if (t.size() < 3) continue;
    if (in(t, kStop)) continue;
    if (attribute_stops && in(t, kAttributeStopExtras)) continue;
    out.insert(stripped_token(t));
  }
  return out;
}

bool shares(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&b](const std::string& t) { return b.count(t) > 0; });
}

std::set<std::string> attribute_matches(core::Connection& conn, const std::string& q, const std::string& pid,
                                        const std::optional<std::string>& event_type) {
  // The first relative word splits the phrase: "the kit i bought with the walnut stain" leaves "
  // the walnut stain", hence the tokens "walnut" and "stain". Without such a word the attribute is
  // empty and no query is run.
  const auto split = relative_word().search(q);
  const std::string attribute = split ? q.substr(split->end()) : std::string();
  std::set<std::string> tokens = word_tokens(attribute, true);
  // For "the ring that was lost" the first pass drops both "was" and "lost"; this one keeps them
  // as "wa" and "lost", enough to go on.
  if (tokens.size() < 2) tokens = word_tokens(attribute, false);
  std::set<std::string> matches;
  if (tokens.size() < 2) return matches;
  std::string sql =
      "SELECT entity,COALESCE(quote,''),COALESCE(value_text,'') FROM fl_active_facts "
      "WHERE COALESCE(project_id,'default')=?";
  core::Params params{pid};
  if (event_type && !event_type->empty()) {
    sql += " AND event_type=?";
    // Values are bound by position, so the project must stay ahead of the event type, as in the
    // SQL text.
    params = core::Params{pid, *event_type};
  }
  for (const auto& row : conn.query(sql, params)) {
    std::set<std::string> evidence;
    const std::string text = common::lower(row[1].as_text() + " " + row[2].as_text());
    for (const auto& m : ascii_word().find_all(text))
      if (m.str().size() >= 3) evidence.insert(stripped_token(m.str()));
    // All tokens must occur in the quote and value of one fact; words spread over two facts of the
    // same entity do not match.
    if (std::all_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return evidence.count(t) > 0; }))
      matches.insert(_norm(row[0].opt_text()));
  }
  return matches;
}

// name -> cosine against the query's embedding, one call per listed name;
// any failure empties the map.
std::map<std::string, double> similarities(const EmbedFn& embed_fn, const std::string& query,
                                           const std::vector<std::string>& names) {
  std::map<std::string, double> out;
  if (!embed_fn) return out;
  try {
    const std::vector<double> vq = embed_fn(query);
    for (const auto& name : names) out[name] = _cos(vq, embed_fn(name));
  } catch (...) {
    // A partly filled map would set names embedded before the failure against later ones at the
    // default, ranking them by list position.
    out.clear();
  }
  return out;
}

double similarity_of(const std::map<std::string, double>& sims, const std::string& name) {
  const auto it = sims.find(name);
  // -1.0 is the lowest possible cosine, so a name without a similarity ranks below an unrelated
  // one at 0.0.
  return it == sims.end() ? -1.0 : it->second;
}

std::set<std::string> qualifiers_of(std::string_view ent) {
  std::set<std::string> cue_stems;
  for (const auto cue : readings::EVENT_TYPE_CUE_WORDS) cue_stems.insert(stripped_token(cue));
  std::set<std::string> out;
  // Splitting at the apostrophe turns "doctor's" into "doctor" and "s", and the stop list then
  // removes the "s".
  for (const auto& token : common::split_whitespace(common::replace_all(_norm(ent), "'", " "))) {
    if (in(token, kStop) || readings::is_event_type_cue_word(token)) continue;
    const std::string stem = stripped_token(token);
    // The test above sees the token as written; this one also catches a form that differs from a
    // cue word only in trailing "s".
    if (cue_stems.count(stem)) continue;
    out.insert(stem);
  }
  return out;
}

// Short words and stop words are kept here, unlike in word_tokens; the qualifiers these sets are
// compared with have already been filtered.
std::set<std::string> stripped_split(std::string_view text) {
  std::set<std::string> out;
  for (const auto& token : common::split_whitespace(text)) out.insert(stripped_token(token));
  return out;
}

}  // namespace

bool is_stop_word(std::string_view token) { return in(token, kStop); }

// This is no true singular: "class" becomes "cla" and "boxes" becomes "boxe", which does not equal
// "box". The result serves for comparison with other stripped tokens, not for display.
std::string stripped_token(std::string_view token) {
  std::size_t end = token.size();
  while (end > 0 && token[end - 1] == 's') --end;
  return std::string(token.substr(0, end));
}

std::vector<std::string> resolve_entity_set(core::Connection& conn, std::string_view query_entity,
                                            const EmbedFn& embed_fn, const EntitySetOptions& options) {
  const std::string pid = fact_ledger::require_project_id(options.project_id);
  const std::string q = resolve_alias(conn, _norm(query_entity), pid);
  const bool typed = options.event_type && !options.event_type->empty();
  std::vector<std::string> entities;
  for (const auto& row : fact_ledger::active_entities(
           conn, pid, typed ? std::optional<std::string_view>(*options.event_type) : std::nullopt))
    entities.push_back(_norm(row[0].opt_text()));

  const std::set<std::string> attributes =
      options.attribute_anchors ? attribute_matches(conn, q, pid, options.event_type) : std::set<std::string>{};
  std::set<std::string> external;
  {
    const std::set<std::string> listed(entities.begin(), entities.end());
    // An external member counts only if it equals the normal form of an active entity, so outside
    // data cannot bring in a name the project lacks.
    for (auto& member : entities::external_membership::resolve_external_members(conn, q))
      if (listed.count(member)) external.insert(std::move(member));
  }
  const auto sims = similarities(embed_fn, q, entities);

  // Stored names that differ only in case or spacing share a normal form; the set makes them one
  // candidate and fixes the candidate order.
  const std::set<std::string> names(entities.begin(), entities.end());
  std::vector<answer_evidence::LocalEntityCandidate> candidates;
  for (const auto& name : names) {
    if (name.empty()) continue;
    candidates.push_back(answer_evidence::candidate_features(
        name, {.query = q,
               .attribute_match = attributes.count(name) > 0,
               .external_member = external.count(name) > 0,
               .pronoun = _is_pronoun_entity(name),
               .semantic_similarity = similarity_of(sims, name)}));
  }
  const auto decision = bridges::resolve_entity_candidates(
      "entity_set", candidates,
      {.qualifier_present = !q.empty(),
       .external_authority_certified = options.external_authority_certified,
       .decision = {.engine_client = options.engine_client}});
  if (options.meta) {
    auto& meta = *options.meta;
    // The reason code has one value, so at most one of these three flags is set per call, while
    // "fuzzy" is independent. Flags are not cleared, so a map reused across calls accumulates
    // them.
    if (decision.reason_code == "attribute_unique")
      meta["attribute_added"] = true;
    else if (decision.reason_code == "attribute_ambiguous")
      meta["attribute_ambiguous"] = true;
    else if (decision.reason_code == "external_membership")
      meta["external_membership"] = true;
    if (decision.fuzzy) meta["fuzzy"] = true;
  }
  std::vector<std::string> out = decision.selected_values;
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> _typed_refine(core::Connection& conn, std::string_view etype, std::string_view ent,
                                       const EmbedFn& embed_fn, const TypedRefineOptions& options) {
  const std::string pid = fact_ledger::require_project_id(options.project_id);
  // Rows are distinct by entity and quote together, so an entity with three quotes comes back
  // three times. The set below reduces names to one each, while the quote scan still needs every
  // row.
  const auto rows = conn.query(
      "SELECT DISTINCT entity, COALESCE(quote,'') FROM fl_active_facts "
      "WHERE event_type=? AND COALESCE(project_id,'default')=?",
      {std::string(etype), pid});
  std::set<std::string> typed;
  for (const auto& row : rows) {
    std::string name = _norm(row[0].opt_text());
    if (!name.empty()) typed.insert(std::move(name));
  }
  if (typed.empty()) return {};

  const std::set<std::string> qualifiers = qualifiers_of(ent);
  std::set<std::string> quote_matches;
  // Without qualifiers neither quotes nor embeddings are consulted, and the policy is told so
  // through qualifier_present.
  if (!qualifiers.empty()) {
    for (const auto& row : rows) {
      const std::string name = _norm(row[0].opt_text());
      // A pronoun gets no credit for its quotes, but it stays among the candidates, marked as a
      // pronoun.
      if (_is_pronoun_entity(name)) continue;
      const std::string cleaned = non_word().replace_literal(common::lower(row[1].as_text()), " ");
      if (shares(stripped_split(cleaned), qualifiers)) quote_matches.insert(name);
    }
  }
  std::map<std::string, double> sims;
  if (!qualifiers.empty() && embed_fn) {
    std::string qualifier_text;
    // The stems are joined in set order, not phrase order: "walnut stains" is embedded as "stain
    // walnut".
    for (const auto& token : qualifiers) qualifier_text += (qualifier_text.empty() ? "" : " ") + token;
    sims = similarities(embed_fn, qualifier_text, std::vector<std::string>(typed.begin(), typed.end()));
  }
  // The candidates carry the whole normalised phrase as their query, although the similarities
  // were measured against the qualifiers alone. Unlike resolve_entity_set, no alias is applied.
  const std::string query = _norm(ent);
  std::vector<answer_evidence::LocalEntityCandidate> candidates;
  for (const auto& name : typed)
    candidates.push_back(answer_evidence::candidate_features(
        name, {.query = query,
               .entity_qualifier_match = shares(stripped_split(name), qualifiers),
               .quote_qualifier_match = quote_matches.count(name) > 0,
               .pronoun = _is_pronoun_entity(name),
               .semantic_similarity = similarity_of(sims, name)}));
  const auto decision = bridges::resolve_entity_candidates(
      "typed_refine", candidates,
      {.qualifier_present = !qualifiers.empty(), .decision = {.engine_client = options.engine_client}});
  if (options.meta && decision.fuzzy) (*options.meta)["fuzzy"] = true;
  return decision.selected_values;
}

}  // namespace engine::memory::certified
