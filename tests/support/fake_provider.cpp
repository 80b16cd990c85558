#include "support/fake_provider.hpp"

#include <stdexcept>
#include <thread>

#include "common/net/http.hpp"

namespace testsupport {

FakeProvider::FakeProvider() : fake_("fake_provider.py") {}

void FakeProvider::script(const std::string& path, const nlohmann::json& responses, const std::string& method) {
  nlohmann::json spec = {{"path", path}, {"responses", responses}};
  if (!method.empty()) spec["method"] = method;
  if (fake_.call("POST", "/_script", spec.dump()).status != 200)
    throw std::runtime_error("fake_provider refused the script for " + path);
}

void FakeProvider::script_one(const std::string& path, const nlohmann::json& response, const std::string& method) {
  script(path, nlohmann::json::array({response}), method);
}

void FakeProvider::reset() { fake_.call("POST", "/_reset", "{}"); }

std::vector<nlohmann::json> FakeProvider::requests(const std::string& path) const {
  std::string target = "/_requests";
  if (!path.empty()) target += "?path=" + path;
  auto parsed = nlohmann::json::parse(fake_.call("GET", target).body);
  return parsed["requests"].get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> FakeProvider::wait_requests(const std::string& path, std::size_t count, bool ended,
                                                        std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = requests(path);
    bool done = got.size() >= count;
    if (done && ended)
      for (const auto& r : got)
        if (r["outcome"]["ended_at"].is_null()) done = false;
    if (done || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

nlohmann::json FakeProvider::body_json(const nlohmann::json& record) {
  if (!record["body"].is_string()) return nullptr;
  return nlohmann::json::parse(record["body"].get<std::string>(), nullptr, false);
}

std::optional<std::string> FakeProvider::header(const nlohmann::json& record, const std::string& name) {
  for (const auto& pair : record["headers"]) {
    const auto& n = pair[0].get_ref<const std::string&>();
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
    if (same) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

nlohmann::json openai_completion(const std::string& content, int prompt_tokens, int completion_tokens,
                                 std::optional<int> cached_tokens) {
  nlohmann::json usage = {{"prompt_tokens", prompt_tokens},
                          {"completion_tokens", completion_tokens},
                          {"total_tokens", prompt_tokens + completion_tokens}};
  if (cached_tokens) usage["prompt_tokens_details"] = {{"cached_tokens", *cached_tokens}};
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion"},
          {"created", 1700000000},
          {"model", "gpt-4o"},
          {"choices", nlohmann::json::array({{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})},
          {"usage", usage}};
}

}  // namespace testsupport
