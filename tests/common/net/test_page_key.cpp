// The page key on its own: which requests the gate admits (browser headers
// with and without the key, a wrong key, a key sent twice or in another
// form), the form of fresh keys, and the address fragment that carries one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/net/page_key.hpp"
#include "common/pytext.hpp"

using common::net::PageKeyGate;
using common::net::Request;

namespace {

Request request(const std::vector<std::pair<std::string, std::string>>& headers) {
  Request r;
  r.method = "POST";
  r.target = r.path = "/memory/delete-all";
  r.headers.add("Host", "127.0.0.1:8000");
  // add() keeps a repeated name as a second field, which the cases that send two keys rely on.
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

}  // namespace

TEST(PageKeyGate, AdmitsABrowserRequestOnlyWithItsKey) {
  const PageKeyGate gate;
  const std::string key = gate.key();
  std::string wrong = key;
  // Changes the last character to one it surely is not: an A becomes B, anything else becomes A. A
  // fixed replacement would now and then reproduce the real key.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  const std::string H(common::net::PAGE_KEY_HEADER);
  // The key matters once a request carries Origin or Sec-Fetch-Site; with neither it is admitted,
  // even with a wrong key. With either one, it needs a single key field holding the exact text.
  struct Case {
    const char* name;
    Request request;
    bool admitted;
  } cases[] = {
      {"no browser headers (an agent, the proxy, a command line)", request({}), true},
      {"an agent's request with a key of no server", request({{H, wrong}}), true},
      {"a fetch with its Origin and no key", request({{"Origin", "http://127.0.0.1:8000"}}), false},
      {"a same-origin GET: Sec-Fetch-Site alone", request({{"Sec-Fetch-Site", "same-origin"}}), false},
      {"a navigation the user typed", request({{"Sec-Fetch-Site", "none"}}), false},
      {"a page with the key", request({{"Origin", "http://127.0.0.1:8000"}, {"Sec-Fetch-Site", "same-origin"}, {H, key}}),
       true},
      {"the header's name in another case", request({{"Sec-Fetch-Site", "same-origin"}, {"x-quillmere-page-key", key}}),
       true},
      {"a wrong key of the same length", request({{"Sec-Fetch-Site", "same-origin"}, {H, wrong}}), false},
      {"the key with a blank after it", request({{"Sec-Fetch-Site", "same-origin"}, {H, key + " "}}), false},
      {"the key's first half", request({{"Sec-Fetch-Site", "same-origin"}, {H, key.substr(0, 21)}}), false},
      {"an empty key", request({{"Origin", "http://127.0.0.1:8000"}, {H, ""}}), false},
      // Readers that take the first value and readers that take the last
      // would judge it differently.
      {"the key and a wrong one", request({{"Sec-Fetch-Site", "same-origin"}, {H, key}, {H, wrong}}), false},
      {"the key twice", request({{"Sec-Fetch-Site", "same-origin"}, {H, key}, {H, key}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate.admits(c.request), c.admitted) << c.name;
  }
  // A gate given a key uses it; another gate's key is not it.
  EXPECT_TRUE(PageKeyGate(key).admits(request({{"Sec-Fetch-Site", "same-origin"}, {H, key}})));
  // The second gate makes a key of its own, so a key that another gate accepts counts for nothing
  // here.
  EXPECT_FALSE(PageKeyGate().admits(request({{"Sec-Fetch-Site", "same-origin"}, {H, key}})));
}

TEST(PageKeyGate, RefusalNamesWhereTheAddressComesFrom) {
  const auto r = common::net::page_key_refusal();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // The two literals join into one JSON text compared byte for byte, so a change of the wording
  // has to be made here too.
  EXPECT_EQ(r.body,
            R"({"detail":"This request comes from a browser page without the page key; open the dashboard at the )"
            R"(address `quillmere-scrivan status` prints"})");
}

TEST(PageKey, FreshKeysHaveOneFormAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string key = common::net::new_page_key();
    EXPECT_TRUE(common::net::is_page_key_form(key)) << key;
    EXPECT_TRUE(seen.insert(key).second) << "a key came twice: " << key;
  }
  // The accepted form is 43 characters: letters, digits, - and _. The texts ending in +, = or a
  // newline have that length (42 + 1), so it is the character that fails them; 42 and 44 letters
  // fail by length alone.
  struct Case {
    std::string text;
    bool key;
  } forms[] = {
      {std::string(43, 'a'), true},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234", true},
      {std::string(42, 'a'), false},
      {std::string(44, 'a'), false},
      {std::string(42, 'a') + "+", false},
      {std::string(42, 'a') + "=", false},
      {std::string(42, 'a') + "\n", false},
      {"", false},
  };
  for (const auto& f : forms) EXPECT_EQ(common::net::is_page_key_form(f.text), f.key) << f.text;
}

TEST(PageKey, TheAddressMovesToTheStartsOwnHostAndCarriesTheKeyInItsFragment) {
  const std::string key = common::net::new_page_key();
  const std::string host = common::net::page_host(key);
  // "#k=" opens a fragment where there is none and "&k=" extends one that exists; a bare "#"
  // counts as existing and gives "#&k=". A query stays in front of the fragment, and an address
  // without a port gets none. The loopback name is compared whole, so 127.0.0.1.example keeps its
  // host.
  struct Case {
    std::string address;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1:8000/dashboard", "http://" + host + ":8000/dashboard#k=" + key},
      {"http://127.0.0.1:8000/dashboard#/tools", "http://" + host + ":8000/dashboard#/tools&k=" + key},
      {"http://localhost:8000/dashboard?setup=ollama", "http://" + host + ":8000/dashboard?setup=ollama#k=" + key},
      {"http://[::1]:8000/dashboard", "http://" + host + ":8000/dashboard#k=" + key},
      {"HTTP://LocalHost/dashboard", "http://" + host + "/dashboard#k=" + key},
      {"http://127.0.0.1:8000/dashboard#", "http://" + host + ":8000/dashboard#&k=" + key},
      // Not a loopback name: the host stays.
      {"http://core.example:8000/dashboard", "http://core.example:8000/dashboard#k=" + key},
      {"http://127.0.0.1.example/dashboard", "http://127.0.0.1.example/dashboard#k=" + key},
  };
  for (const auto& c : cases) EXPECT_EQ(common::net::with_page_key(c.address, key), c.expected) << c.address;
}

TEST(PageKey, EachKeyHasAHostOfItsOwnUnderLocalhost) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string key = common::net::new_page_key();
    const std::string host = common::net::page_host(key);
    // The name depends on the key alone, so a second call gives the same one; the expected
    // addresses in the test above are built on that.
    EXPECT_EQ(host, common::net::page_host(key));
    // Twenty hex digits and the ten characters of ".localhost" make 30. A wrong length ends the
    // test here, since the checks below cut the name at 20.
    ASSERT_EQ(host.size(), 20u + std::string(".localhost").size()) << host;
    EXPECT_TRUE(host.ends_with(".localhost")) << host;
    EXPECT_EQ(host.substr(0, 20).find_first_not_of("0123456789abcdef"), std::string::npos) << host;
    EXPECT_EQ(host.find(key.substr(0, 8)), std::string::npos) << "the name shows the key";
    EXPECT_TRUE(seen.insert(host).second);
  }
}

TEST(PageKeyGate, TheCoresGateCountsTheKeyOnlyAtItsStartsOwnHost) {
  // With own_host the right key is not enough: the Host field must also name gate.host(). The gate
  // makes the key itself, and the requests read it back through gate.key().
  const PageKeyGate gate({}, PageKeyGate::KeyedOrigin::own_host);
  const std::string H(common::net::PAGE_KEY_HEADER);
  // Sec-Fetch-Site marks each of these as a browser request; without it the gate would admit them
  // with no key at all, and the table would prove nothing.
  const auto at = [&](const std::string& host, bool with_key) {
    Request r;
    r.method = "GET";
    r.target = r.path = "/api/dashboard/state";
    r.headers.add("Host", host);
    r.headers.add("Sec-Fetch-Site", "same-origin");
    if (with_key) r.headers.add(H, gate.key());
    return r;
  };
  // The whole name has to match, capitals aside: a character in front or a suffix behind is
  // refused. The port may be left out or be one such as 8000, but 0, or a colon with nothing after
  // it, is refused.
  struct Case {
    std::string host;
    bool with_key;
    bool admitted;
  } cases[] = {
      {gate.host() + ":8000", true, true},
      {gate.host(), true, true},
      {common::upper(gate.host()) + ":8000", true, true},
      {gate.host() + ":8000", false, false},
      // A page at a plain loopback name may be another user's leftover.
      {"127.0.0.1:8000", true, false},
      {"localhost:8000", true, false},
      {"[::1]:8000", true, false},
      {"x" + gate.host() + ":8000", true, false},
      {gate.host() + ".example:8000", true, false},
      {gate.host() + ":0", true, false},
      {gate.host() + ":", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gate.admits(at(c.host, c.with_key)), c.admitted) << c.host << (c.with_key ? " with the key" : "");
  // Agents and command lines name whatever host they use.
  Request agent;
  agent.headers.add("Host", "127.0.0.1:8000");
  EXPECT_TRUE(gate.admits(agent));
}
