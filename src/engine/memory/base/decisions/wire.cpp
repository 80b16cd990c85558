#include "engine/memory/base/decisions/wire.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace engine::memory::decisions {

namespace {

bool holds_foreign_binary(const Json& value) {
  if (value.is_binary()) return !common::is_big_integer(value);
  if (value.is_structured())
    return std::any_of(value.begin(), value.end(), [](const Json& v) { return holds_foreign_binary(v); });
  return false;
}

// `name` lower-cased (ASCII only) equals `key`, which is lower case.
bool equals_ascii_lowered(std::string_view name, std::string_view key) {
  if (name.size() != key.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != key[i]) return false;
  }
  return true;
}

bool is_raw_content_key(std::string_view name) {
  // An ASCII name lower-cases the same way in every mapping, so it is
  // compared in place (every request holds thousands of names); any other
  // name goes through the full Unicode mapping.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii)
    return std::any_of(RAW_CONTENT_KEYS.begin(), RAW_CONTENT_KEYS.end(),
                       [&](std::string_view key) { return equals_ascii_lowered(name, key); });
  const std::string lowered = common::lower(name);
  return std::find(RAW_CONTENT_KEYS.begin(), RAW_CONTENT_KEYS.end(), lowered) != RAW_CONTENT_KEYS.end();
}

// One step of the way down: a member's name, or an item's index.
struct Step {
  const std::string* key;
  std::size_t index;
};

[[noreturn]] void refuse(std::string_view location, const std::vector<Step>& path, const std::string& key) {
  std::string at(location);
  for (const Step& step : path) {
    if (step.key) {
      at += '.';
      at += *step.key;
    } else {
      at += '[';
      at += std::to_string(step.index);
      at += ']';
    }
  }
  throw PrivateEngineContractError("raw customer content field rejected at " + at + "." + key);
}

// The path is kept as steps and written out only for a refusal: a request
// of thousands of members would otherwise build a location per member.
void walk(const Json& value, std::string_view location, std::vector<Step>& path) {
  if (value.is_array()) {
    std::size_t index = 0;
    for (const auto& item : value) {
      if (item.is_structured()) {
        path.push_back({nullptr, index});
        walk(item, location, path);
        path.pop_back();
      }
      ++index;
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_raw_content_key(it.key())) refuse(location, path, it.key());
      if (it.value().is_structured()) {
        path.push_back({&it.key(), 0});
        walk(it.value(), location, path);
        path.pop_back();
      }
    }
  }
}

}  // namespace

bool is_supported_operation(std::string_view operation) {
  return std::find(SUPPORTED_OPERATIONS.begin(), SUPPORTED_OPERATIONS.end(), operation) !=
         SUPPORTED_OPERATIONS.end();
}

std::string canonical_json(const Json& value) {
  try {
    return common::dumps(value, common::json_style::canonical);
  } catch (const common::JsonEncodeError& e) {
    if (holds_foreign_binary(value)) throw engine::TypeError(e.what());
    throw engine::ValueError(e.what());
  }
}

std::string base64url(std::string_view bytes) {
  return common::base64_encode(bytes, common::Base64Alphabet::url_safe, false);
}

void reject_raw_content(const Json& value, std::string_view location) {
  std::vector<Step> path;
  walk(value, location, path);
}

}  // namespace engine::memory::decisions
