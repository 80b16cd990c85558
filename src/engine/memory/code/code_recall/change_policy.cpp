/*
 * Looks up a fixed table from change class to band; band_for_diff classifies the two bodies first
 * and then uses the same lookup.
 */
#include "engine/memory/code/code_recall/change_policy.hpp"

#include <map>

namespace engine::memory::code_recall {

namespace {

// Each change class needs a row here, since `at` in band_for_change throws std::out_of_range for a
// missing one.
const std::map<ChangeClass, Band> BANDS{
    {ChangeClass::COSMETIC, Band{BandAction::SKIP, "", false}},
    {ChangeClass::BODY_LOGIC,
     Band{BandAction::WARNED, "[WARNED - logic changed since indexing; verify against current source]", false}},
    {ChangeClass::SIGNATURE,
     Band{BandAction::ESCALATE,
          "[WARNED - interface (signature) changed; callers may be affected; read source and re-check callers]",
          true}}};

}  // namespace

std::string_view to_text(BandAction a) {
  switch (a) {
    case BandAction::SKIP: return "skip";
    case BandAction::WARNED: return "warned";
    case BandAction::ESCALATE: return "escalate";
  }
  // Reached only by a value that is none of the enumerators.
  return "warned";
}

// The reference points into the constant table, so callers need no copy.
const Band& band_for_change(ChangeClass change_class) { return BANDS.at(change_class); }

std::pair<ChangeClass, Band> band_for_diff(std::string_view old_body, std::string_view new_body,
                                           std::string_view lang) {
  const ChangeClass c = classify_change(old_body, new_body, lang);
  return {c, band_for_change(c)};
}

}  // namespace engine::memory::code_recall
