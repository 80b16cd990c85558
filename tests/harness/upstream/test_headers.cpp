// The upstream header policy: the allow-list, the credential matrix
// (placeholder replaced by the stored key, real keys untouched), the origin
// gate on the stored key, and the one client's transport rules (no
// redirect is followed).
#include <gtest/gtest.h>

#include <atomic>

#include "harness/upstream/client.hpp"
#include "harness/upstream/headers.hpp"
#include "quillmere/config/key_store.hpp"
#include "support/async_run.hpp"
#include "support/loopback.hpp"
#include "support/scoped_key_store.hpp"

using namespace harness;
using namespace harness::upstream;
using common::net::Headers;

namespace {

// Has no blanks around it, so it is expected in the outgoing header exactly as written.
constexpr const char* kStored = "sk-stored-0123456789";

// Uses add() so that a name given twice stays in twice, which the case with two anthropic-beta
// headers needs.
Headers headers_of(std::vector<std::pair<std::string, std::string>> fields) {
  Headers h;
  for (auto& [n, v] : fields) h.add(n, v);
  return h;
}

// Turns the fields into a plain vector, so comparisons cover names, values and order.
std::vector<std::pair<std::string, std::string>> fields_of(const Headers& h) {
  return {h.fields().begin(), h.fields().end()};
}

// A reader that records whether it was asked, and for which provider.
struct Reader {
  // Empty plays a store that holds no key for the provider.
  std::optional<std::string> secret;
  // Mutable because fn() is const, yet the function it returns counts its calls here.
  mutable int calls = 0;
  mutable std::string provider;
  // The returned function points back to this Reader, which must outlive it.
  upstream::StoredKeyReader fn() const {
    return [this](const std::string& p) {
      ++calls;
      provider = p;
      return secret;
    };
  }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// A real credential in either header is left alone and the store is not read. If there are only
// placeholders, or nothing, the stored key is read and goes into x-api-key for anthropic-messages
// and into authorization for the other labels, including unknown ones.
TEST(UpstreamHeaders, CredentialMatrix) {
  struct Case {
    std::string name;
    Fields incoming;
    std::string protocol;
    std::optional<std::string> stored;
    // Names are lower-cased, and the order counts as well.
    Fields expected;
    // Whether the store may be asked at all; a request with its own key must not touch it.
    bool store_read;
  };
  const std::string bearer_stored = std::string("Bearer ") + kStored;
  // Example: a placeholder in authorization on anthropic-messages is dropped and the stored key is
  // added last as x-api-key, behind anthropic-version. With no usable stored key, the placeholder
  // is forwarded as it came. Of two anthropic-beta values "a" and "b", "b" is sent in the place of
  // the first. "Bearer" with nothing behind it is not a placeholder, so it blocks the stored key.
  const std::vector<Case> cases = {
      {"real bearer key wins, store untouched", {{"Authorization", "Bearer sk-real"}}, "openai-chat", kStored,
       {{"authorization", "Bearer sk-real"}}, false},
      {"placeholder in any case is replaced", {{"authorization", "Bearer QUILLMERE-KEYCHAIN"}}, "openai-chat", kStored,
       {{"authorization", bearer_stored}}, true},
      {"x-api-key LOCAL on messages", {{"x-api-key", "LOCAL"}}, "anthropic-messages", kStored,
       {{"x-api-key", kStored}}, true},
      {"bearer prefix stripped from x-api-key", {{"x-api-key", "Bearer local"}}, "anthropic-messages", kStored,
       {{"x-api-key", kStored}}, true},
      {"real key plus placeholder: both unchanged",
       {{"authorization", "Bearer sk-real"}, {"x-api-key", "placeholder"}}, "openai-chat", kStored,
       {{"authorization", "Bearer sk-real"}, {"x-api-key", "placeholder"}}, false},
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
    // A copy taken before the call, to show at the end that the function builds new headers
    // instead of editing the client's.
    Headers before = incoming;
    // The provider name is padded and in mixed case on purpose: the reader must be asked for
    // "deepseek".
    Headers out = _provider_forward_headers(incoming, "  DeepSeek ", c.protocol, reader.fn());
    EXPECT_EQ(fields_of(out), c.expected) << c.name;
    EXPECT_EQ(reader.calls > 0, c.store_read) << c.name;
    // The name is recorded only when the reader is called, so there is nothing to compare
    // otherwise.
    if (reader.calls) {
      EXPECT_EQ(reader.provider, "deepseek") << c.name;
    }
    EXPECT_EQ(fields_of(incoming), fields_of(before)) << c.name << ": the client's headers were changed";
  }
}

// An exception from the store must not end the request. It is treated like an empty answer, so the
// placeholder goes out unchanged.
TEST(UpstreamHeaders, FailingStoreCountsAsNoKey) {
  upstream::StoredKeyReader failing = [](const std::string&) -> std::optional<std::string> {
    throw quillmere::config::KeyStoreError("D-Bus said no for api_key:deepseek");
  };
  auto out = _provider_forward_headers(headers_of({{"authorization", "Bearer local"}}), "deepseek", "openai-chat",
                                       failing);
  EXPECT_EQ(fields_of(out), (Fields{{"authorization", "Bearer local"}}));
}

// The same placeholder request is sent with different Origin headers, and only the origin decides
// whether the stored key replaces the placeholder.
TEST(UpstreamHeaders, StoredKeyOnlyForRequestsFromNoOriginOrAnAllowedOne) {
  // Has to exist before the key is stored and stay until the last case has read it.
  testsupport::ScopedKeyStore store;
  quillmere::config::store_api_key("openai", kStored);
  // Lists one origin only. The localhost and vscode-webview cases are accepted without being
  // listed.
  common::net::OriginPolicy policy({"https://allowed.example"});
  struct Case {
    std::optional<std::string> origin;
    bool substituted;
  };
  // The last case is the literal header value "null", which is an origin that is not allowed; the
  // first sends no Origin header at all, which is.
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {"vscode-webview://abc", true},
                                         {"http://localhost:3000", true},
                                         {"https://allowed.example", true},
                                         {"https://evil.example", false},
                                         {"null", false}}) {
    common::net::Request request;
    request.headers.add("Authorization", "Bearer quillmere-keychain");
    // An absent origin must leave the header out, since an empty one would be a different request.
    if (c.origin) request.headers.add("Origin", *c.origin);
    auto out = testsupport::run_with_client<Headers>([&](common::net::HttpClient&) {
      return provider_forward_headers(request, policy, "OpenAI", "openai-chat");
    });
    // A refused origin does not fail the call; the placeholder simply stays in place.
    const std::string expected = c.substituted ? std::string("Bearer ") + kStored : "Bearer quillmere-keychain";
    EXPECT_EQ(out.get("authorization"), expected) << c.origin.value_or("(no origin)");
  }
}

// One server answers with a redirect to a second one that counts its visitors. The client must
// return the redirect itself, and the second server must see nothing.
TEST(UpstreamClient, RedirectsAreHandedBackNotFollowed) {
  // Atomic because the server's handler raises it while the test runs, and declared before the
  // server so that it outlives it.
  std::atomic<int> target_hits{0};
  testsupport::ServerThread target([&](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
    ++target_hits;
    common::net::Response r;
    r.body = "followed";
    co_await w.send(std::move(r));
  });
  // The target has to be up already, because its address goes into the redirect.
  const std::string location = target.url("/v1/chat/completions");
  testsupport::ServerThread redirecting([&](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
    common::net::Response r;
    // A 307 asks for the same method and body again, so a client that followed it would repeat the
    // whole POST at the other address.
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
  // The status alone would not show whether the target had been contacted as well.
  EXPECT_EQ(target_hits.load(), 0);
}
