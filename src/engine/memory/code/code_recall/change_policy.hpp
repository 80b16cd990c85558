// The fixed policy from change class to band: what the code-recall layer
// does with an edited scope, the header it prints in front of it, and
// whether staleness reaches the scope's callers.
#pragma once

#include "engine/memory/code/code_recall/diff_classifier.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace engine::memory::code_recall {

enum class BandAction { SKIP, WARNED, ESCALATE };

/// The text value: "skip", "warned" or "escalate".
std::string_view to_text(BandAction a);

struct Band {
  BandAction action;
  std::string header;  // empty: no prefix
  bool propagate_to_callers;
  bool operator==(const Band&) const = default;
};

/// The band of a change class.
const Band& band_for_change(ChangeClass change_class);

/// Classifies the edit and returns the class with its band.
std::pair<ChangeClass, Band> band_for_diff(std::string_view old_body, std::string_view new_body,
                                           std::string_view lang = "python");

}  // namespace engine::memory::code_recall
