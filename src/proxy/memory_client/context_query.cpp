#include "proxy/memory_client/context_query.hpp"

#include "common/pytext.hpp"
#include "proxy/memory_client/tessary_client.hpp"

namespace proxy::memory_client {

using Json = nlohmann::ordered_json;

std::string strip_system_reminders(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(SYSTEM_REMINDER_OPEN, at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const std::size_t close = text.find(SYSTEM_REMINDER_CLOSE, open + SYSTEM_REMINDER_OPEN.size());
    if (close == std::string_view::npos) return out;
    at = close + SYSTEM_REMINDER_CLOSE.size();
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

namespace {

std::optional<std::string> words_of_text(std::string_view text) {
  const std::string kept = strip_system_reminders(text);
  const std::string_view words = common::strip(kept);
  if (words.empty()) return std::nullopt;
  return std::string(words);
}

}  // namespace

std::optional<std::string> user_words(const Json& content) {
  if (content.is_string()) return words_of_text(content.get_ref<const std::string&>());
  if (!content.is_array()) return std::nullopt;
  std::optional<std::string> joined;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    const auto type = part.find("type");
    if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    const auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    auto words = words_of_text(text->get_ref<const std::string&>());
    if (!words) continue;
    if (joined) {
      joined->push_back(' ');
      joined->append(*words);
    } else {
      joined = std::move(words);
    }
  }
  return joined;
}

std::optional<std::string> context_query(const Json& messages) {
  if (!messages.is_array()) return std::nullopt;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    const auto role = it->find("role");
    if (role == it->end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
    const auto content = it->find("content");
    if (content == it->end()) continue;
    if (auto words = user_words(*content)) return words;
  }
  return std::nullopt;
}

std::optional<std::string> session_query(std::optional<std::string> words, SessionState& session,
                                         std::mutex& sessions_lock) {
  std::lock_guard lock(sessions_lock);
  if (!words) return session.last_query;
  session.last_query = std::string(TessaryClient::cap_query(*words));
  return session.last_query;
}

}  // namespace proxy::memory_client
