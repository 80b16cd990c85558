// Exact answers to four fixed question grammars over a transcript that the
// caller hands over whole, each proved by the verbatim user lines it rests
// on, or a typed abstention:
//
//   DIFF_DAYS  "How many days passed between kicking off the <p> rollout and wrapping it up?"
//   COUNT      "How many times did I deploy the <s> service?"
//   LATEST     "What is the current <setting>?"
//   ORDER      "In what order did I archive these repos: <a>, <b>, ...?"
//
// A transcript is a series of sessions, each opened by "[session <Month> <d>,
// <yyyy>]" and a line feed and separated by a blank line; only lines that
// begin "USER: " in a dated session count, compared with their template
// after full case folding. Month names are English and written out; day and
// year take ASCII digits. It never guesses: a missing, repeated, tied or
// conflicting line, a name outside the safe alphabet, or a question outside
// the four grammars ends in an abstention with a fixed reason.
//
// Pure: it reads nothing but its two texts, raises nothing, and runs in time
// linear in the transcript. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::memory::certified {

struct ResolverWitness {
  std::string header;
  /// ISO-8601 calendar date of the session.
  std::string date;
  /// The user line verbatim, "USER: " included.
  std::string line;
  bool operator==(const ResolverWitness&) const = default;
};

struct ClosedFormDecision {
  /// "answer" or "abstain".
  std::string status;
  /// "DIFF_DAYS", "COUNT", "LATEST" or "ORDER" once the question matched.
  std::optional<std::string> family;
  std::optional<std::string> answer;
  std::vector<ResolverWitness> witnesses;
  /// "exact" on an answer, the abstention's reason otherwise.
  std::string reason;

  bool fired() const { return status == "answer"; }
  /// status, family, answer, witnesses (header, date, line), reason.
  nlohmann::ordered_json to_dict() const;
  bool operator==(const ClosedFormDecision&) const = default;
};

ClosedFormDecision resolve_closed_form(std::string_view question, std::string_view transcript);

/// A project, service, setting or repository name taken from a question: an
/// ASCII letter and up to 63 letters, digits, ". _ / -" or blanks, never two
/// blanks in a row.
bool _safe_name(std::string_view name);

}  // namespace engine::memory::certified
