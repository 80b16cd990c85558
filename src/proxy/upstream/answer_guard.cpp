/*
 * Reduces a core reply to one of two envelopes, paired with the matching assurance label. A reply
 * that is missing, is not an object or fails an acceptance check takes the abstention path; a
 * certified one is rebuilt field by field, so members outside the five copied ones are dropped.
 */
#include "proxy/upstream/answer_guard.hpp"

#include <string>

#include "common/pytext.hpp"
#include "proxy/providers/base.hpp"

namespace proxy::upstream {
namespace {

using Json = nlohmann::ordered_json;

Json abstention() {
  Json out;
  out["status"] = "abstained";
  out["answer"] = "I don't know";
  out["zone"] = "C";
  out["reason"] = "daemon did not return a valid Zone-A answer envelope";
  out["certificate_reasons"] = Json::array();
  return out;
}

// A missing member or one that is not a string compares as unequal; the type test must come before
// get_ref, which throws on a mismatch.
bool member_equals(const Json& object, const char* name, std::string_view expected) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

std::string answer_text(const Json& object) {
  auto it = object.find("answer");
  // An absent answer becomes empty text, which the acceptance test then refuses.
  if (it == object.end() || !common::is_set(*it)) return "";
  return std::string(common::strip(providers::text_of(*it)));
}

Json list_of(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !common::is_set(*it)) return Json::array();
  if (it->is_array()) return *it;
  return Json::array({*it});
}

}  // namespace

std::pair<Json, std::string_view> enforce_core_certified_payload(const std::optional<Json>& value) {
  if (!value || !value->is_object()) return {abstention(), ABSTAINED_ASSURANCE};
  const Json& reply = *value;
  std::string answer = answer_text(reply);
  // The phrase is searched anywhere in the lower-cased answer, so "Sorry, I DON'T KNOW that" is
  // refused even when status and zone match.
  const bool accepted = member_equals(reply, "status", "certified") && member_equals(reply, "zone", "A") &&
                        !answer.empty() && common::lower(answer).find("don't know") == std::string::npos;
  if (!accepted) return {abstention(), ABSTAINED_ASSURANCE};
  Json out;
  out["status"] = "certified";
  out["answer"] = answer;
  out["zone"] = "A";
  out["support_ids"] = list_of(reply, "support_ids");
  out["certificate_reasons"] = list_of(reply, "certificate_reasons");
  return {out, CERTIFIED_ASSURANCE};
}

}  // namespace proxy::upstream
