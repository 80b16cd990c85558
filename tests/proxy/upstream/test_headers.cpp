// The upstream header policy: the allow-list, the credential matrix
// (placeholder replaced by the stored key, real keys untouched), the origin
// gate on the stored key, and the one client's transport rules (no
// redirect is followed).
#include <gtest/gtest.h>

#include <atomic>

#include "proxy/upstream/client.hpp"
#include "proxy/upstream/headers.hpp"
#include "core/credentials/key_store.hpp"
#include "support/async_run.hpp"
#include "support/loopback.hpp"
#include "support/scoped_key_store.hpp"

using namespace proxy;
using namespace proxy::upstream;
using common::net::Headers;

namespace {

constexpr const char* kStored = "sk-stored-0123456789";

Headers headers_of(std::vector<std::pair<std::string, std::string>> fields) {
  Headers h;
  for (auto& [n, v] : fields) h.add(n, v);
  return h;
}

std::vector<std::pair<std::string, std::string>> fields_of(const Headers& h) {
  return {h.fields().begin(), h.fields().end()};
}

// A reader that records whether it was asked, and for which provider.
struct Reader {
  std::optional<std::string> secret;
  mutable int calls = 0;
  mutable std::string provider;
  upstream::StoredKeyReader fn() const {
    return [this](const std::string& p) {
      ++calls;
      provider = p;
      return secret;
    };
  }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Browser pages of these origins may spend the stored key; others may not.
const common::net::OriginPolicy& test_policy() {
  static const common::net::OriginPolicy policy({"https://allowed.example"});
  return policy;
}

// The headers the roads send upstream for `incoming` (plus an Origin header
// when given), through the function every road calls.
Headers forward(const Headers& incoming, std::optional<std::string> origin, std::string protocol,
                const upstream::StoredKeyReader& read_key, std::string provider = "  DeepSeek ") {
  common::net::Request request;
  request.headers = incoming;
  request.headers.add("Host", "127.0.0.1:8080");
  if (origin) request.headers.add("Origin", *origin);
  return testsupport::run_with_client<Headers>([&](common::net::HttpClient&) {
    return _provider_forward_headers(request, test_policy(), provider, protocol, read_key);
  });
}

}  // namespace

TEST(UpstreamHeaders, CredentialMatrix) {
  struct Case {
    std::string name;
    Fields incoming;
    std::string protocol;
    std::optional<std::string> stored;
    Fields expected;
    bool store_read;
    std::optional<std::string> origin = std::nullopt;
  };
  const std::string bearer_stored = std::string("Bearer ") + kStored;
  const std::vector<Case> cases = {
      {"real bearer key wins, store untouched", {{"Authorization", "Bearer sk-real"}}, "openai-chat", kStored,
       {{"authorization", "Bearer sk-real"}}, false},
      {"real key in authorization wins on responses", {{"authorization", "sk-real"}}, "openai-responses", kStored,
       {{"authorization", "sk-real"}}, false},
      {"real key in authorization wins on messages", {{"authorization", "Bearer sk-ant-real"}}, "anthropic-messages",
       kStored, {{"authorization", "Bearer sk-ant-real"}}, false},
      {"real x-api-key wins on messages", {{"x-api-key", "sk-ant-real"}}, "anthropic-messages", kStored,
       {{"x-api-key", "sk-ant-real"}}, false},
      {"real x-api-key wins on chat", {{"X-Api-Key", "sk-real"}}, "openai-chat", kStored, {{"x-api-key", "sk-real"}},
       false},
      {"real key from an allowed page wins", {{"authorization", "Bearer sk-real"}}, "openai-chat", kStored,
       {{"authorization", "Bearer sk-real"}}, false, "https://allowed.example"},
      {"placeholder in any case is replaced", {{"authorization", "Bearer QUILLMERE-KEYCHAIN"}}, "openai-chat", kStored,
       {{"authorization", bearer_stored}}, true},
      {"x-api-key LOCAL on messages", {{"x-api-key", "LOCAL"}}, "anthropic-messages", kStored,
       {{"x-api-key", kStored}}, true},
      {"bearer prefix stripped from x-api-key", {{"x-api-key", "Bearer local"}}, "anthropic-messages", kStored,
       {{"x-api-key", kStored}}, true},
      {"real key plus placeholder: both unchanged",
       {{"authorization", "Bearer sk-real"}, {"x-api-key", "placeholder"}}, "openai-chat", kStored,
       {{"authorization", "Bearer sk-real"}, {"x-api-key", "placeholder"}}, false},
      {"placeholder plus real x-api-key: both unchanged",
       {{"authorization", "Bearer quillmere-local"}, {"x-api-key", "sk-ant-real"}}, "anthropic-messages", kStored,
       {{"authorization", "Bearer quillmere-local"}, {"x-api-key", "sk-ant-real"}}, false},
      {"no credential, chat", {}, "openai-chat", kStored, {{"authorization", bearer_stored}}, true},
      {"no credential, responses", {}, "openai-responses", kStored, {{"authorization", bearer_stored}}, true},
      {"no credential, messages", {}, "anthropic-messages", kStored, {{"x-api-key", kStored}}, true},
      {"unknown label uses authorization", {}, "something", kStored, {{"authorization", bearer_stored}}, true},
      {"placeholder authorization removed on messages",
       {{"authorization", "Bearer quillmere-local"}, {"anthropic-version", "2023-06-01"}}, "anthropic-messages",
       kStored, {{"anthropic-version", "2023-06-01"}, {"x-api-key", kStored}}, true},
      {"placeholders, no stored key: forwarded unchanged", {{"authorization", "Bearer placeholder"}}, "openai-chat",
       std::nullopt, {{"authorization", "Bearer placeholder"}}, true},
      {"stored key of blanks counts as none", {{"x-api-key", "local"}}, "anthropic-messages", "   ",
       {{"x-api-key", "local"}}, true},
      {"empty credential header counts as absent, kept empty", {{"x-api-key", ""}}, "openai-chat", kStored,
       {{"x-api-key", ""}, {"authorization", bearer_stored}}, true},
      {"empty target header is overwritten", {{"authorization", " "}}, "openai-chat", kStored,
       {{"authorization", bearer_stored}}, true},
      {"Bearer alone is a real credential", {{"authorization", "Bearer"}}, "openai-chat", kStored,
       {{"authorization", "Bearer"}}, false},
      {"Bearer and spaces is a real credential", {{"authorization", "Bearer    "}}, "openai-chat", kStored,
       {{"authorization", "Bearer    "}}, false},
      {"stored key sent trimmed", {}, "anthropic-messages", "  sk-padded \n", {{"x-api-key", "sk-padded"}}, true},
      {"editor page: placeholder replaced", {{"authorization", "Bearer quillmere-keychain"}}, "openai-chat", kStored,
       {{"authorization", bearer_stored}}, true, "vscode-webview://abc"},
      {"the proxy's own page: no credential filled in", {}, "anthropic-messages", kStored, {{"x-api-key", kStored}},
       true, "http://127.0.0.1:8080"},
      {"a loopback page on another port is foreign", {{"x-api-key", "local"}}, "anthropic-messages", kStored,
       {{"x-api-key", "local"}}, false, "http://localhost:3000"},
      {"listed page: placeholder replaced", {{"x-api-key", "local"}}, "openai-responses", kStored,
       {{"authorization", bearer_stored}}, true, "https://allowed.example"},
      {"foreign page: placeholder kept, store untouched", {{"authorization", "Bearer quillmere-keychain"}},
       "openai-chat", kStored, {{"authorization", "Bearer quillmere-keychain"}}, false, "https://evil.example"},
      {"foreign page without credential gets none", {}, "anthropic-messages", kStored, {}, false,
       "https://evil.example"},
      {"null origin is foreign", {{"x-api-key", "local"}}, "anthropic-messages", kStored, {{"x-api-key", "local"}},
       false, "null"},
      {"only allow-listed headers travel, lower-cased, last value wins",
       {{"Anthropic-Version", "2023-06-01"},
        {"Cookie", "session=1"},
        {"x-project-id", "p1"},
        {"x-session-id", "s1"},
        {"user-agent", "tool/1"},
        {"accept", "*/*"},
        {"content-type", "text/plain"},
        {"Host", "127.0.0.1"},
        {"OpenAI-Organization", "org-1"},
        {"openai-project", "proj"},
        {"anthropic-beta", "a"},
        {"ANTHROPIC-BETA", "b"},
        {"x-api-key", "sk-real"}},
       "anthropic-messages", kStored,
       {{"anthropic-version", "2023-06-01"},
        {"openai-organization", "org-1"},
        {"openai-project", "proj"},
        {"anthropic-beta", "b"},
        {"x-api-key", "sk-real"}},
       false},
  };
  for (const auto& c : cases) {
    Reader reader{c.stored};
    Headers incoming = headers_of(c.incoming);
    Headers out = forward(incoming, c.origin, c.protocol, reader.fn());
    EXPECT_EQ(fields_of(out), c.expected) << c.name;
    EXPECT_EQ(reader.calls > 0, c.store_read) << c.name;
    if (reader.calls) {
      EXPECT_EQ(reader.provider, "deepseek") << c.name;
    }
  }
}

TEST(UpstreamHeaders, FailingStoreCountsAsNoKey) {
  upstream::StoredKeyReader failing = [](const std::string&) -> std::optional<std::string> {
    throw core::credentials::KeyStoreError("D-Bus said no for api_key:deepseek");
  };
  auto out = forward(headers_of({{"authorization", "Bearer local"}}), std::nullopt, "openai-chat", failing);
  EXPECT_EQ(fields_of(out), (Fields{{"authorization", "Bearer local"}}));
}

TEST(UpstreamHeaders, TheDefaultReaderIsTheCredentialStore) {
  testsupport::ScopedKeyStore store;
  core::credentials::store_api_key("openai", kStored);
  common::net::Request request;
  request.headers.add("Authorization", "Bearer quillmere-keychain");
  auto out = testsupport::run_with_client<Headers>([&](common::net::HttpClient&) {
    return _provider_forward_headers(request, test_policy(), "OpenAI", "openai-chat");
  });
  EXPECT_EQ(out.get("authorization"), std::string("Bearer ") + kStored);
}

TEST(UpstreamClient, RedirectsAreHandedBackNotFollowed) {
  std::atomic<int> target_hits{0};
  testsupport::ServerThread target([&](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
    ++target_hits;
    common::net::Response r;
    r.body = "followed";
    co_await w.send(std::move(r));
  });
  const std::string location = target.url("/v1/chat/completions");
  testsupport::ServerThread redirecting([&](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
    common::net::Response r;
    r.status = 307;
    r.headers.add("Location", location);
    co_await w.send(std::move(r));
  });
  auto reply = testsupport::run_with_client<common::net::ClientResponse>([&](common::net::HttpClient& client) {
    common::net::ClientRequest request;
    request.method = "POST";
    request.url = redirecting.url("/v1/chat/completions");
    request.headers.add("authorization", "Bearer sk-real");
    request.body = "{}";
    request.timeouts = PROVIDER_REQUEST_TIMEOUTS;
    return client.request(std::move(request));
  });
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.headers.get("location"), location);
  EXPECT_EQ(target_hits.load(), 0);
}
