/*
 * Reads the dialogue of a Responses body and places the marked context block in its instructions.
 * The reading side flattens "input" into plain role and text messages, from which `last_user_text`
 * picks the query. The writing side works on a copy of the body and looks for an opening marker
 * first: the same hash leaves the copy as it is, an older block is replaced in place, and
 * otherwise the new block goes to the front. Repeating the call with the same block therefore does
 * not stack blocks.
 */
#include "proxy/providers/responses.hpp"

#include <functional>

#include "common/pytext.hpp"
#include "proxy/providers/injection.hpp"

namespace proxy::providers {

namespace {

bool is_message_role(std::string_view role) {
  return role == "assistant" || role == "system" || role == "user" || role == "developer";
}

// Visits every string value (not keys) in document order until `fn` says stop.
bool visit_strings(Json& v, const std::function<bool(Json&)>& fn) {
  if (v.is_string()) return fn(v);
  if (v.is_array() || v.is_object()) {
    for (auto& child : v) {
      // A stop has to travel up through every level, or the search would go on in the next sibling
      // and overwrite the first match.
      if (visit_strings(child, fn)) return true;
    }
  }
  return false;
}

}  // namespace

Json input_text_message(const std::string& role, const std::string& text) {
  Json part = Json::object();
  part["type"] = "input_text";
  part["text"] = text;
  Json msg = Json::object();
  msg["type"] = "message";
  msg["role"] = role;
  msg["content"] = Json::array({std::move(part)});
  return msg;
}

std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  // Tracks whether a part was kept, which `out.empty()` could not tell after an empty one: ["",
  // "a"] gives "\na".
  bool any = false;
  auto keep = [&](const std::string& t) {
    if (any) out += '\n';
    out += t;
    any = true;
  };
  for (const auto& el : content) {
    if (el.is_string()) {
      keep(el.get_ref<const std::string&>());
    } else if (el.is_object()) {
      const auto t = el.find("text");
      if (t != el.end() && t->is_string()) keep(t->get_ref<const std::string&>());
    }
  }
  return out;
}

Json input_messages(const Json& body) {
  Json out = Json::array();
  if (!body.is_object()) return out;
  const auto input = body.find("input");
  if (input == body.end()) return out;
  if (input->is_string()) {
    // A string input is kept even when empty, unlike list items, whose empty text is dropped
    // below.
    out.push_back(Json{{"role", "user"}, {"content", *input}});
    return out;
  }
  if (!input->is_array()) return out;
  for (const auto& item : *input) {
    if (!item.is_object()) continue;
    const auto r = item.find("role");
    const std::string role = (r != item.end() && common::is_set(*r)) ? text_of(*r) : std::string();
    const auto c = item.find("content");
    std::string text = c != item.end() ? content_text(*c) : std::string();
    // Items without a role, or with one not listed in `is_message_role`, drop out here, as do
    // those whose content yields no text.
    if (!is_message_role(role) || text.empty()) continue;
    Json msg = Json::object();
    msg["role"] = role;
    msg["content"] = std::move(text);
    out.push_back(std::move(msg));
  }
  return out;
}

std::optional<std::string> last_user_text(const Json& body) {
  const Json msgs = input_messages(body);
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    // The unchecked access relies on `input_messages`, which gives each entry both keys and a
    // string content.
    if ((*it)["role"] != "user") continue;
    const std::string_view text = common::strip((*it)["content"].get_ref<const std::string&>());
    // A blank last user message ends the search; an older question is not used in its place.
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

std::pair<Json, bool> inject_instructions(const Json& body, std::string_view block_text,
                                          std::string_view block_hash, const common::Clock& clock) {
  if (!body.is_object()) throw ShapeError("request body is not a JSON object");
  Json copy = body;
  const std::string marked = providers::wrap_block_with_markers(block_text, block_hash, {}, clock);
  auto it = copy.find("instructions");

  if (it != copy.end() && it->is_string()) {
    const std::string old = it->get<std::string>();
    std::string updated;
    const auto m = providers::find_marker_open(old);
    // Leaving early keeps the text already there byte for byte, including its old marker, rather
    // than the newly stamped `marked`.
    if (m && m->hash == block_hash) return {std::move(copy), false};
    std::optional<std::string> replaced;
    // Stays empty when the older block has no closing marker, which sends the text to the prepend
    // case below.
    if (m) replaced = providers::replace_first_marked_block(old, m->hash, marked);
    if (replaced) {
      updated = std::move(*replaced);
    } else {
      // No marker, or an older opening marker without its close: the current
      // block still goes first.
      updated = old.empty() ? marked : marked + "\n\n" + old;
    }
    const bool changed = updated != old;
    *it = std::move(updated);
    return {std::move(copy), changed};
  }

  if (it != copy.end() && it->is_array()) {
    Json& list = *it;
    std::optional<providers::MarkerMatch> first;
    // Points into `list`, so it is valid only until the list is rebuilt; the replacement below is
    // done before that.
    Json* holder = nullptr;
    visit_strings(list, [&](Json& s) {
      if (auto m = providers::find_marker_open(s.get_ref<const std::string&>())) {
        first = std::move(m);
        holder = &s;
        return true;
      }
      return false;
    });
    if (first && first->hash == block_hash) return {std::move(copy), false};
    if (first) {
      // Replace the older block inside the text that holds it, so it is not
      // left beside the new one.
      if (auto replaced = providers::replace_first_marked_block(holder->get_ref<const std::string&>(),
                                                     first->hash, marked)) {
        *holder = std::move(*replaced);
        return {std::move(copy), true};
      }
    }
    // Reached without a marker or with an unclosed older one. The old items are moved behind the
    // new message in their order.
    Json fresh = Json::array();
    fresh.push_back(input_text_message("developer", marked));
    for (auto& el : list) fresh.push_back(std::move(el));
    list = std::move(fresh);
    return {std::move(copy), true};
  }

  // Covers a missing key as well as null, a number or an object; this path always reports a
  // change.
  copy["instructions"] = marked;
  return {std::move(copy), true};
}

}  // namespace proxy::providers
