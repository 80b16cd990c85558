/*
 * Turns one cluster of facts into a prompt, sends it once through the caller's model function and
 * reads the reply back as a summary with the fact ids it covers. The model sees 1-based positions
 * instead of database ids, so the reader maps each position back through an id list built in the
 * same member order. Anything that makes a reply unusable is thrown as a private marker type and
 * ends in the fallback inside the reader. The vector mean stands apart from this path.
 */
#include "engine/memory/write/consolidation/synthesis.hpp"

#include <cmath>

#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace engine::memory::consolidation {

const std::string _LOCAL_CONSOLIDATION_PROMPT =
    "Summarize the numbered LOCAL FACTS into one durable\n"
    "abstraction without inventing details. Return JSON only:\n"
    "{\"abstraction\":\"concise durable pattern\",\"member_ids\":[1,2,3]}.\n"
    "Use only members actually supported by the abstraction.\n"
    "\n"
    "LOCAL FACTS:\n"
    "{cluster}\n";

namespace {

using Json = nlohmann::ordered_json;

// A reply the synthesis cannot use; answered with the fallback.
struct Unusable {};

// A position read from the reply; nullopt when it lies beyond 64 bits
// (which can only be out of range, so it is ignored like one).
std::optional<std::int64_t> position_of_text(std::string_view text) {
  if (const auto value = common::parse_int(text)) return value;
  // parse_int refuses both malformed and too-large integers; only the latter
  // is a position (out of range) rather than an unusable reply.
  std::string_view t = common::strip(text);
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  bool digit = false;
  for (const char c : t) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '_') {
      throw Unusable{};
    }
  }
  // An empty text, a lone sign or bare underscores get through the loop without showing a digit.
  if (!digit) throw Unusable{};
  return std::nullopt;
}

// True counts as 1 and false as 0, and a real is cut toward zero, so 2.9 gives 2 and 0.5 gives 0,
// which the later range check drops. A value of no accepted kind, such as null, makes the whole
// reply unusable.
std::optional<std::int64_t> position_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // Tested before the signed read, which would turn a value above INT64_MAX into a wrong number.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw Unusable{};
    const double t = std::trunc(d);
    // The bound lies just inside 2^63 (about 9.22e18), because casting a double outside the 64-bit
    // range is undefined.
    if (t >= 9.2e18 || t <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(t);
  }
  if (common::is_big_integer(v)) return std::nullopt;
  if (v.is_string()) return position_of_text(v.get<std::string>());
  throw Unusable{};
}

// The text "12" therefore gives positions 1 and 2, not 12, and "1,2" is unusable because of its
// comma. An object is read by its keys.
std::vector<std::optional<std::int64_t>> positions_of(const Json& value) {
  std::vector<std::optional<std::int64_t>> out;
  if (value.is_array()) {
    for (const Json& v : value) out.push_back(position_of(v));
  } else if (value.is_string()) {
    // Read character by character, as iterating a text does.
    for (const char32_t cp : common::to_u32(value.get<std::string>())) {
      std::string one;
      common::append_utf8(one, cp);
      out.push_back(position_of_text(one));
    }
  } else if (value.is_object()) {
    for (const auto& item : value.items()) out.push_back(position_of_text(item.key()));
  } else {
    throw Unusable{};
  }
  return out;
}

std::string fallback_text(const std::vector<std::int64_t>& ids) {
  std::string out = "Related standing pattern across facts [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "].";
}

}  // namespace

std::string consolidation_prompt(const std::vector<const store::Routable*>& members) {
  std::string numbered;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) numbered += "\n";
    numbered += std::to_string(i + 1) + ". " + members[i]->text;
  }
  return common::replace_all(_LOCAL_CONSOLIDATION_PROMPT, "{cluster}", numbered);
}

std::pair<std::string, std::vector<std::int64_t>> read_synthesis_reply(const std::string& reply,
                                                                        const std::vector<std::int64_t>& member_ids) {
  try {
    Json data;
    try {
      data = common::parse_json(reply);
    } catch (const common::JsonDecodeError&) {
      throw Unusable{};
    }
    if (!data.is_object() || !data.contains("abstraction")) throw Unusable{};
    const Json& abstraction = data["abstraction"];
    const std::string summary(
        common::strip(abstraction.is_string() ? abstraction.get<std::string>() : common::py_repr(abstraction)));
    std::vector<std::optional<std::int64_t>> positions;
    if (data.contains("member_ids")) {
      positions = positions_of(data["member_ids"]);
    } else {
      for (std::size_t p = 1; p <= member_ids.size(); ++p) positions.emplace_back(static_cast<std::int64_t>(p));
    }
    std::vector<std::int64_t> selected;
    for (const auto& p : positions) {
      // With ids 40, 41, 42 the positions 3, 1, 9 select 42 and 40: the reply's order is kept and
      // 9 is ignored.
      if (p && *p >= 1 && static_cast<std::uint64_t>(*p) <= member_ids.size())
        selected.push_back(member_ids[static_cast<std::size_t>(*p - 1)]);
    }
    // A usable summary whose positions all fall outside the list is credited to every member. An
    // empty summary drops through to the fallback.
    if (!summary.empty()) return {summary, selected.empty() ? member_ids : selected};
  } catch (const Unusable&) {
  }
  return {fallback_text(member_ids), member_ids};
}

std::pair<std::string, std::vector<std::int64_t>> synthesize_abstraction(
    const std::vector<const store::Routable*>& members, const llm::LLMFn& llm_fn,
    const std::optional<LocalRuntimeConfig>& /*config*/) {
  const std::string reply = llm_fn(consolidation_prompt(members));
  std::vector<std::int64_t> ids;
  // Must follow the order in which the prompt numbered the members, or positions would map to the
  // wrong facts.
  for (const store::Routable* m : members) ids.push_back(m->id);
  return read_synthesis_reply(reply, ids);
}

std::vector<double> _mean_vector(const std::vector<const store::Routable*>& members) {
  if (members.empty()) throw IndexError("list index out of range");
  std::vector<double> sum(members.front()->embedding.size(), 0.0);
  for (const store::Routable* m : members) {
    // Checked before adding, since a longer member would write past the end of the sum. Members
    // [2, 4] and [4] average to [3, 2].
    if (m->embedding.size() > sum.size()) throw IndexError("list index out of range");
    for (std::size_t i = 0; i < m->embedding.size(); ++i) sum[i] += m->embedding[i];
  }
  for (double& v : sum) v /= static_cast<double>(members.size());
  return sum;
}

}  // namespace engine::memory::consolidation
