/*
 * Finds claims in a conversation that deny and assert the same thing, and puts a notice about them
 * ahead of the pack text. augment_pack splits the chunks into claims, pairs each denial with
 * affirmations up to a limit, and sends flags, counts and overlaps, but not the claim texts, for a
 * signed decision. The pair ids in the reply lead through by_id to positions in the claims vector,
 * from which the report is filled. That vector must therefore stay unchanged from _pair_features
 * until the decision has been read.
 */
#include "engine/memory/policy/bridges/private_contradiction_policy.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <tuple>

#include "common/pytext.hpp"
#include "common/regex.hpp"

namespace engine::memory::bridges {

namespace {

using common::Regex;

// Order does not matter, since the lookup is a linear search. Words of up to three letters are
// dropped by length in _topic_terms anyway. The array size must match the entries: a larger one
// would add empty strings.
constexpr std::array<std::string_view, 81> kStop{
    "a",     "about", "again", "all",   "also",  "an",     "and",   "any",    "are",   "as",    "at",
    "be",    "been",  "before", "both", "but",   "by",     "can",   "could",  "did",   "do",    "does",
    "each",  "ever",  "for",   "from",  "had",   "has",    "have",  "how",    "i",     "in",    "into",
    "is",    "it",    "just",  "me",    "more",  "most",   "my",    "never",  "not",   "of",    "on",
    "only",  "or",    "other", "our",   "over",  "own",    "same",  "should", "so",    "some",  "such",
    "that",  "the",   "their", "them",  "then",  "there",  "these", "they",   "this",  "those", "to",
    "too",   "us",    "very",  "was",   "we",    "were",   "what",  "when",   "which", "who",   "will",
    "with",  "would", "you",   "your"};

const Regex::Options kCaseless{.caseless = true};

// This pattern and those below are compiled on the first call and then shared; C++ runs that setup
// once even when threads race for it.
const Regex& positive_ever_window() {
  static const Regex r(R"(\b(?:have|did|had)\s+i\s+ever\b)", kCaseless);
  return r;
}
const Regex& negative_ever_window() {
  static const Regex r(R"(\bhaven'?t\s+i\s+ever\b)", kCaseless);
  return r;
}
// Matches chosen forms of denial, not every "not" or "no": "did not", "didnt" and "no idea" count,
// "no problem" does not.
const Regex& negation() {
  static const Regex r(
      R"(\b(?:never|not once)\b|\b(?:have|has|had|did|do|does)\s*n[o']?t\b|\bhaven'?t\b|\bhasn'?t\b|\bdidn'?t\b|\bdon'?t\b|\bdoesn'?t\b|\bno\s+(?:experience|idea)\b)",
      kCaseless);
  return r;
}
// The word boundaries matter for short entries: "now" matches as a word but not inside "know".
const Regex& update() {
  static const Regex r(
      R"(\bactually\b|\bchanged to\b|\bmoved to\b|\bnow\b|\binstead\b|\bupdated?\b|\brescheduled\b|\bcorrection\b|\bi meant\b|\bswitch(?:ed)? to\b|\brevised\b|\bno longer\b|\bused to\b|\bpreviously\b|\bsince then\b)",
      kCaseless);
  return r;
}
// The lookbehind leaves the punctuation with its sentence, and white space must follow it: "Yes.
// It is 2.5" splits into "Yes." and "It is 2.5".
const Regex& sentence_split() {
  static const Regex r(R"((?<=[.!?])\s+|\n)");
  return r;
}
const Regex& speaker_prefix() {
  static const Regex r(R"(^(?:user|assistant)\s*:\s*)", kCaseless);
  return r;
}
const Regex& white_space_run() {
  static const Regex r(R"(\s+)");
  return r;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Zero padding keeps text order equal to number order up to eight digits: 12 gives "00000012".
std::string rank_digits(std::int64_t rank) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%08lld", static_cast<long long>(rank));
  return buffer;
}

// Walks both sets in step, which works because std::set is sorted, and so needs no lookups.
// {berlin, paris} and {paris, rome} give 1.
std::size_t shared_count(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t count = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++count;
      ++i;
      ++j;
    }
  }
  return count;
}

std::string underscores_as_blanks(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

constexpr std::string_view kUnavailable = "private contradiction policy unavailable";

}  // namespace

std::set<std::string> _topic_terms(std::string_view value) {
  std::set<std::string> terms;
  std::size_t i = 0;
  while (i < value.size()) {
    if (!is_ascii_alnum(value[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < value.size() && is_ascii_alnum(value[end])) ++end;
    if (end - i > 3) {
      std::string word = common::ascii_lower(value.substr(i, end - i));
      if (std::find(kStop.begin(), kStop.end(), word) == kStop.end()) terms.insert(std::move(word));
    }
    i = end;
  }
  return terms;
}

std::string _trim(std::string_view value, std::size_t width) {
  const std::string single = white_space_run().replace_literal(value, " ");
  // Line breaks become blanks too, so a claim stays on one line of the report. The cut counts code
  // points and comes last, so it does not split a UTF-8 character.
  return std::string(common::cp_head(common::strip(single), width));
}

std::string Conflict::render() const {
  return "  \u2022 denied: \u00ab" + _trim(denial.text) + "\u00bb\n    asserted: \u00ab" + _trim(affirmation.text) +
         "\u00bb";
}

std::string ConflictReport::render(std::size_t max_items) const {
  if (empty()) return "";
  std::string out =
      "[conflicting claims \u2014 the conversation asserts BOTH of these; surface the conflict rather than choosing a "
      "side]";
  for (std::size_t i = 0; i < conflicts.size() && i < max_items; ++i) out += "\n" + conflicts[i].render();
  return out;
}

std::vector<Claim> _split_claims(std::span<const store::SessionChunk> chunks) {
  std::vector<Claim> claims;
  for (const auto& chunk : chunks) {
    for (const std::string& piece : sentence_split().split(chunk.text)) {
      std::string_view rest = piece;
      if (const auto prefix = speaker_prefix().match(rest)) rest.remove_prefix(prefix->end());
      const std::string_view body = common::strip(rest);
      // Blank pieces are skipped before a number is taken, so ranks have no gaps and a claim's
      // rank equals its index in the vector. Once the limit is reached, the remaining pieces are
      // passed over.
      if (body.empty() || claims.size() >= CONTRADICTION_MAX_CLAIMS) continue;
      const auto n = static_cast<std::int64_t>(claims.size());
      Claim claim;
      claim.identifier = "claim_" + rank_digits(n);
      claim.text = std::string(body);
      claim.negated = negation().contains(body);
      claim.rank = n;
      claim.update_language = update().contains(body);
      claim.terms = _topic_terms(body);
      claim.session = chunk.session;
      claims.push_back(std::move(claim));
    }
  }
  return claims;
}

std::pair<Json, std::unordered_map<std::string, PairRef>> _pair_features(const std::vector<Claim>& claims,
                                                                         std::string_view question) {
  const std::set<std::string> question_terms = _topic_terms(question);
  std::vector<std::size_t> denials;
  std::vector<std::size_t> affirmations;
  for (std::size_t i = 0; i < claims.size(); ++i) (claims[i].negated ? denials : affirmations).push_back(i);

  // Overlaps are ratios of small counts: each distinct ratio is rounded once.
  std::map<std::tuple<std::size_t, std::size_t, int>, double> rounded;
  const auto ratio = [&rounded](std::size_t part, std::size_t whole, int places) {
    // No terms means no overlap, and the early return avoids a division by zero.
    if (whole == 0) return 0.0;
    const auto [it, fresh] = rounded.try_emplace({part, whole, places}, 0.0);
    if (fresh) {
      const double value = static_cast<double>(part) / static_cast<double>(whole);
      // The number of places is part of the key because one ratio is needed in two roundings: 2 of
      // 3 gives 0.666667 for the request and 0.667 for the report.
      it->second = common::py_round(places == 3 ? value : std::clamp(value, 0.0, 1.0), places);
    }
    return it->second;
  };
  std::vector<std::string> digits;
  for (const Claim& claim : claims) digits.push_back(rank_digits(claim.rank));

  Json pairs = Json::array();
  std::unordered_map<std::string, PairRef> by_id;
  for (const std::size_t di : denials) {
    const Claim& d = claims[di];
    for (const std::size_t ai : affirmations) {
      // Leaves only the inner loop; later denials then stop at once. Pairs are made denial by
      // denial, so the earliest denials are served first when the limit cuts in.
      if (pairs.size() >= CONTRADICTION_MAX_PAIRS) break;
      const Claim& a = claims[ai];
      // Measured against the smaller set, so a short claim can fully overlap a long one: 3 shared
      // terms of sets of 3 and 9 give 1.0.
      const std::size_t denominator = std::min(d.terms.size(), a.terms.size());
      const std::size_t shared = denominator == 0 ? 0 : shared_count(d.terms, a.terms);
      std::size_t in_question = 0;
      // A question term found in both claims counts once, which keeps the ratio at 1.0 or below.
      for (const auto& term : question_terms)
        if (d.terms.count(term) || a.terms.count(term)) ++in_question;
      std::string id = "pair_" + digits[di] + "_" + digits[ai];
      Json pair = Json::object();
      pair["id"] = id;
      pair["denial_id"] = d.identifier;
      pair["affirmation_id"] = a.identifier;
      pair["topic_overlap"] = ratio(shared, denominator, 6);
      pair["question_overlap"] = ratio(in_question, question_terms.size(), 6);
      pairs.push_back(std::move(pair));
      by_id.insert_or_assign(std::move(id), PairRef{di, ai, ratio(shared, denominator, 3)});
    }
  }
  return {std::move(pairs), std::move(by_id)};
}

std::pair<std::string, ConflictReport> augment_pack(std::string_view question,
                                                    std::span<const store::SessionChunk> chunks,
                                                    std::string_view pack_text, const AugmentOptions& options) {
  const std::vector<Claim> claims = _split_claims(chunks);
  auto [pairs, by_id] = _pair_features(claims, question);
  Json input = Json::object();
  input["enabled"] = options.enabled;
  input["positive_ever_window"] = positive_ever_window().contains(question);
  input["negative_ever_window"] = negative_ever_window().contains(question);
  input["question_ranked"] = options.question_ranked;
  Json claim_objects = Json::array();
  for (const Claim& claim : claims) {
    Json object = Json::object();
    object["id"] = claim.identifier;
    object["rank"] = claim.rank;
    object["negated"] = claim.negated;
    object["update_language"] = claim.update_language;
    object["term_count"] = std::min<std::size_t>(claim.terms.size(), 4096);
    claim_objects.push_back(std::move(object));
  }
  input["claims"] = std::move(claim_objects);
  input["pairs"] = std::move(pairs);

  ConflictReport report = guarded_decision(
      CONTRADICTION_OPERATION, ProductRule::B, GuardedKinds::four_kinds, options.decision,
      [&](DecisionClient& client) {
        const PrivateEngineDecision decision = client.decide(CONTRADICTION_OPERATION, input);
        const Json& result = decision.result;
        ConflictReport decided;
        for (const Json& id : result.at("selected_pair_ids")) {
          const auto it = by_id.find(id.get<std::string>());
          // An id that this call did not make is left out and the rest of the selection stands.
          if (it == by_id.end()) continue;
          decided.conflicts.push_back(
              Conflict{claims[it->second.denial], claims[it->second.affirmation], it->second.overlap});
        }
        decided.reason = underscores_as_blanks(result.at("reason_code").get<std::string>());
        decided.policy_version = result.at("policy_version").get<std::string>();
        decided.watermark = decision.watermark;
        // Counts the pairs the decision detected, not the ones it selected, so it can differ from
        // the number of conflicts in the report.
        decided.detected_count = static_cast<std::int64_t>(result.at("detected_pair_ids").size());
        return decided;
      },
      [] {
        ConflictReport fallback;
        fallback.reason = std::string(kUnavailable);
        return fallback;
      });
  // Without conflicts the pack text is returned unchanged, but the report still carries the
  // reason, which also tells an unavailable decision apart.
  if (report.empty()) return {std::string(pack_text), std::move(report)};
  // The text is built before the return statement moves the report away.
  std::string text = report.render() + "\n\n" + std::string(pack_text);
  return {std::move(text), std::move(report)};
}

}  // namespace engine::memory::bridges
