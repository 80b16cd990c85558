// The pattern extractor: rows of a user text and the rule inventory. Pure.
#include "engine_probe/probe.hpp"

#include "engine/memory/facts/extractors/flash_extract.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace ex = engine::memory::extractors;

// The optional text is passed on as it is, so the extractor decides what a missing "user_text"
// yields. Finding no rows answers an empty array, not null.
ProbeRegistration r_rows("extract_flash_rows", [](const Json& a, ProbeContext&) {
  Json out = Json::array();
  for (const auto& row : ex::extract_flash_rows(engine_probe::arg_opt_string(a, "user_text")))
    out.push_back(ex::flash_row_json(row));
  return out;
});

ProbeRegistration r_inventory("rule_inventory", [](const Json&, ProbeContext&) {
  Json out = Json::object();
  // Rules become object keys, so a repeated name would keep only its last shape.
  for (const auto& [name, shape] : ex::rule_inventory()) out[name] = shape;
  return out;
});

}  // namespace
