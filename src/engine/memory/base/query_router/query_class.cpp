#include "engine/memory/base/query_router/query_class.hpp"

#include <array>
#include <utility>

#include "common/normal_form.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"

namespace engine::memory::query_router {

namespace {

// No flags: the patterns are lower case and only ever see folded text.
// (*LF): `.` stops at the line feed alone, whatever PCRE2 was built with.
struct HistoryClass {
  std::string_view name;
  common::Regex pattern;
};

const std::array<HistoryClass, 8>& whole_history_patterns() {
  static const std::array<HistoryClass, 8> table{{
      {"explicit_order",
       common::Regex(R"((*LF)\b(?:in what order|what order|order in which|list the order|chronological(?:ly)?|chronological order|mention sequence)\b)")},
      {"ordered_walkthrough",
       common::Regex(R"((*LF)\b(?:walk me through|trace|describe|explain|summarize|tell me)\b.{0,100}\b(?:in order|order|sequence|timeline|progress(?:ed|ion)?)\b)")},
      {"progress_in_order",
       common::Regex(R"((*LF)\b(?:progress|progressed|evolve|evolved|develop|developed|change|changed)\b.{0,100}\b(?:in order|over time|throughout)\b)")},
      {"temporal_unit_delta",
       common::Regex(R"((*LF)\bhow many (?:calendar )?(?:minutes?|hours?|days?|weeks?|months?|years?)\b)")},
      {"duration",
       common::Regex(R"((*LF)\b(?:how long|how much time)\b.{0,120}\b(?:after|before|between|take|elapsed|passed|until|from|to)\b)")},
      {"relative_order", common::Regex(R"((*LF)\b(?:before or after|after or before|earlier or later)\b)")},
      {"elapsed_between",
       common::Regex(R"((*LF)\b(?:time|minutes?|hours?|days?|weeks?|months?|years?)\b.{0,40}\b(?:elapsed|passed|between)\b)")},
      {"frequency_over_history",
       common::Regex(R"((*LF)\b(?:how many times|every time|all the times?|first time|last time)\b)")},
  }};
  return table;
}

// Built at load so that no request pays for compiling.
[[maybe_unused]] const auto& loaded_patterns = whole_history_patterns();

}  // namespace

std::string _normalise(std::string_view question) {
  if (question.empty()) return {};
  // nfkc also replaces ill-formed UTF-8, so the patterns always see valid text.
  return common::normal_form(question);
}

std::optional<std::string_view> whole_history_reason(std::string_view question) {
  const std::string text = _normalise(question);
  for (const auto& entry : whole_history_patterns()) {
    if (entry.pattern.contains(text)) return entry.name;
  }
  return std::nullopt;
}

bool is_whole_history(std::string_view question) { return whole_history_reason(question).has_value(); }

}  // namespace engine::memory::query_router
