/*
 * Drives the model client against a local fake server and checks both what is sent and what comes
 * back. A test usually starts its own FakeOllama, sets a reply or a fault through control(), calls
 * the client, then reads the recorded requests for keys, seeds, paths and counts. Timing tests
 * measure with the steady clock and leave slack above the bound they check. Values taken from the
 * environment are read once per process, so the test with a broken number runs in a child process
 * and leaves this one untouched.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/net/http.hpp"
#include "support/fake_ollama.hpp"
#include "support/scoped_env.hpp"
#include "engine/memory/base/llm/model_fns.hpp"
#include "engine/memory/base/llm/ollama_client.hpp"

using namespace engine::memory::llm;
using engine::memory::LocalRuntimeConfig;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Linux lists one directory per live thread under /proc/self/task, so the number of entries is the
// thread count of this process at that moment.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// ordered_json keeps members in insertion order, whereas plain json sorts them by name; with the
// plain type the key order checks below would say nothing about what was sent.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// A base address nothing listens on.
std::string closed_base() {
  // The fake lives only inside this function: the returned string is built first, then the fake is
  // destroyed, so the caller holds an address whose server has gone.
  testsupport::FakeOllama gone;
  return gone.base_url();
}

// Only the address differs from the default options, so whatever a test sets afterwards is the one
// thing it varies.
GenerateOptions at(const testsupport::FakeOllama& fake) {
  GenerateOptions o;
  o.base_url = fake.base_url();
  return o;
}

}  // namespace

// --- generation ---------------------------------------------------------

TEST(LlmClientGenerate, BodyCarriesTheKeysInOrder) {
  testsupport::FakeOllama fake;
  testsupport::ScopedEnv env;
  // A value such as "1" inherited from the shell would turn think on and break the last check
  // below.
  env.unset("OLLAMA_THINK");
  auto o = at(fake);
  o.temperature = 0.25;
  EXPECT_EQ(ollama_generate("Say hi", "qwen2.5-coder:7b", o), "ok");

  auto bodies = fake.bodies("/api/generate");
  ASSERT_EQ(bodies.size(), 1u);
  const auto& b = bodies[0];
  EXPECT_EQ(keys_of(b), (std::vector<std::string>{"model", "prompt", "stream", "options", "format", "think"}));
  EXPECT_EQ(b["model"], "qwen2.5-coder:7b");
  EXPECT_EQ(b["prompt"], "Say hi");
  EXPECT_EQ(b["stream"], false);
  EXPECT_EQ(keys_of(b["options"]), (std::vector<std::string>{"temperature", "seed", "num_ctx"}));
  EXPECT_EQ(b["options"]["temperature"], 0.25);
  EXPECT_EQ(b["options"]["seed"], 0);
  // No num_ctx was set in the options, so the process-wide value is sent.
  EXPECT_EQ(b["options"]["num_ctx"], OLLAMA_NUM_CTX());
  EXPECT_EQ(b["format"], "json");
  EXPECT_EQ(b["think"], false);
}

// A num_predict of zero or below is left out of the request, not sent as a number: 0 and -3 give
// three option keys, 1 gives four. Turning format_json off drops the format key altogether. An
// explicit num_ctx goes out as given.
TEST(LlmClientGenerate, OptionalKeysFollowTheirSettings) {
  struct Case {
    std::int64_t num_predict;
    bool format_json;
    std::vector<std::string> option_keys;
    bool has_format;
  };
  const std::vector<Case> cases = {
      {0, true, {"temperature", "seed", "num_ctx"}, true},
      {-3, true, {"temperature", "seed", "num_ctx"}, true},
      {1, true, {"temperature", "seed", "num_ctx", "num_predict"}, true},
      {0, false, {"temperature", "seed", "num_ctx"}, false},
  };
  testsupport::FakeOllama fake;
  for (const auto& c : cases) {
    auto o = at(fake);
    o.num_predict = c.num_predict;
    o.num_ctx = 2048;
    o.format_json = c.format_json;
    ollama_generate("p", "m", o);
    // One fake serves the whole table and its record grows, so the newest body is the one that
    // belongs to this case.
    auto b = fake.bodies("/api/generate").back();
    SCOPED_TRACE(b.dump());
    EXPECT_EQ(keys_of(b["options"]), c.option_keys);
    EXPECT_EQ(b["options"]["num_ctx"], 2048);
    if (c.num_predict > 0) {
      EXPECT_EQ(b["options"]["num_predict"], c.num_predict);
    }
    EXPECT_EQ(b.contains("format"), c.has_format);
    // The position of think must not depend on whether format is present.
    EXPECT_EQ(keys_of(b).back(), "think");
  }
}

TEST(LlmClientGenerate, ThinkIsReadAtEveryCall) {
  // The value is compared without surrounding blanks and without regard to case, and it must match
  // as a whole: " YES " and "tRuE\n" turn thinking on, "yes please" does not. Empty and unset both
  // mean off.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {" YES ", true}, {"On", true}, {"1", true}, {"tRuE\n", true},
      {"no", false},   {"", false},  {"2", false}, {"yes please", false}, {std::nullopt, false},
  };
  testsupport::FakeOllama fake;
  for (const auto& [value, expected] : cases) {
    testsupport::ScopedEnv env;
    if (value) env.set("OLLAMA_THINK", *value);
    else env.unset("OLLAMA_THINK");
    // The same process and the same fake see the setting change from case to case, so a value
    // cached at the first call would fail at the first "no".
    ollama_generate("p", "m", at(fake));
    EXPECT_EQ(fake.bodies("/api/generate").back()["think"], expected) << value.value_or("(unset)");
  }
}

// An answer counts as expected when JSON output is asked for or num_predict is above zero. A blank
// reply then leads to one more request with seed 1, and that second reply is returned even if it
// is blank too. The seeds list doubles as the request count: {0, 1} means two requests, {0} means
// one.
TEST(LlmClientGenerate, BlankReplyIsAskedOnceMoreOnlyWhenAnAnswerIsExpected) {
  struct Case {
    const char* name;
    json script;
    bool format_json;
    std::int64_t num_predict;
    std::string expected;
    std::vector<int> seeds;
  };
  // The replies are scripted in order. The entry "never" would show up as the result if a retry
  // happened where none is due.
  const std::vector<Case> cases = {
      {"blank then JSON", json::array({" \n", "{\"a\": 1}"}), true, 0, "{\"a\": 1}", {0, 1}},
      {"blank twice: second returned", json::array({"", "  "}), true, 0, "  ", {0, 1}},
      {"missing response counts as blank", json::array({{{"omit", true}}, "x"}), true, 0, "x", {0, 1}},
      {"cap set, format off", json::array({"\t", "y"}), false, 5, "y", {0, 1}},
      {"format off, no cap: no retry", json::array({"  ", "never"}), false, 0, "  ", {0}},
      {"non-blank never retried", json::array({"not json at all", "never"}), true, 0, "not json at all", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case keeps the recorded seeds and any unused scripted reply from
    // leaking into the next one.
    testsupport::FakeOllama fake;
    fake.control({{"generate_script", c.script}});
    auto o = at(fake);
    o.format_json = c.format_json;
    o.num_predict = c.num_predict;
    EXPECT_EQ(ollama_generate("p", "m", o), c.expected);
    std::vector<int> seeds;
    for (const auto& b : fake.bodies("/api/generate")) seeds.push_back(b["options"]["seed"].get<int>());
    EXPECT_EQ(seeds, c.seeds);
  }
}

// A reply that arrives but cannot be used raises OllamaReplyError, whether the cause is its
// status, its JSON or the type of its response field. A server that cannot be reached raises
// HttpClientError instead. The single recorded body shows that the retry for blank replies does
// not cover failures.
TEST(LlmClientGenerate, FailuresReachTheCallerWithoutRetry) {
  struct Case {
    const char* name;
    json control;
  };
  const std::vector<Case> cases = {
      {"status 500", {{"route_status", {{"/api/generate", 500}}}}},
      {"not JSON", {{"generate_script", json::array({{{"raw", "<html>"}}})}}},
      {"not an object", {{"generate_script", json::array({{{"raw", "[\"x\"]"}}})}}},
      {"response not text", {{"generate_script", json::array({{{"raw", "{\"response\": 5}"}}})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeOllama fake;
    fake.control(c.control);
    EXPECT_THROW(ollama_generate("p", "m", at(fake)), OllamaReplyError);
    EXPECT_EQ(fake.bodies("/api/generate").size(), 1u);
  }
  GenerateOptions o;
  o.base_url = closed_base();
  EXPECT_THROW(ollama_generate("p", "m", o), common::net::HttpClientError);
}

TEST(LlmClientGenerate, SilentServerFailsAtTheSocketTimeout) {
  testsupport::FakeOllama fake({"--mode", "hang"});
  auto o = at(fake);
  o.timeout = 0.3;
  auto start = Clock::now();
  // EXPECT_THROW would check the type only; the explicit catch is needed to look at kind() as
  // well, and FAIL() covers a call that returns normally.
  try {
    ollama_generate("p", "m", o);
    FAIL() << "no failure";
  } catch (const common::net::HttpClientError& e) {
    EXPECT_EQ(e.kind(), "ReadTimeout");
  }
  // The timeout is 0.3 s; the wide margin allows for slow scheduling and still catches a call that
  // ignores it.
  EXPECT_LT(seconds_since(start), 2.0);
}

// --- watchdog -------------------------------------------------------------

TEST(LlmClientWatchdog, MessageShowsTheDeadlineInShortestForm) {
  // Whole numbers keep one decimal, so 150 reads as 150.0s and 0 as 0.0s.
  EXPECT_STREQ(OllamaWatchdogTimeout(3.0).what(), "Ollama call exceeded watchdog timeout of 3.0s");
  EXPECT_STREQ(OllamaWatchdogTimeout(150).what(), "Ollama call exceeded watchdog timeout of 150.0s");
  EXPECT_STREQ(OllamaWatchdogTimeout(2.5).what(), "Ollama call exceeded watchdog timeout of 2.5s");
  EXPECT_STREQ(OllamaWatchdogTimeout(0).what(), "Ollama call exceeded watchdog timeout of 0.0s");
}

// A reply that trickles in slowly enough that no read reaches the 2.0 s socket
// timeout: only the 3.0 s deadline ends the call, the connection is dropped
// and no thread is left behind. A byte comes every 1.3 s, so a deadline
// looked at only when a byte arrives would end the call at 3.9 s: the
// bound below tells the two apart with room for a loaded machine.
TEST(LlmClientWatchdog, TricklingEmbedFailsAtTheDeadlineAndLeavesNoThread) {
  testsupport::FakeOllama fake;
  fake.control({{"route_modes", {{"/api/embed", "trickle"}}}, {"trickle_interval", 1.3}});
  auto fn = make_embed_fn(LocalRuntimeConfig{},
                          EmbedFnOptions{.base_url = fake.base_url(), .timeout = 2.0, .watchdog_timeout = 3.0});
  // Counted after the fake and the callable exist, so threads they may own are part of the
  // baseline and only one left over from the call itself would raise the later count.
  const auto idle = thread_count();
  auto start = Clock::now();
  try {
    fn("hello");
    FAIL() << "no failure";
  } catch (const OllamaWatchdogTimeout& e) {
    EXPECT_STREQ(e.what(), "Ollama call exceeded watchdog timeout of 3.0s");
  }
  const double took = seconds_since(start);
  // The lower bound rules out the 2.0 s socket timeout as the thing that ended the call.
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 3.7);
  EXPECT_EQ(thread_count(), idle);
}

// The reverse of the case above: with a silent server the 0.3 s socket timeout comes long before
// the 10 s deadline, so the caller must see ReadTimeout and not the watchdog's exception.
TEST(LlmClientWatchdog, SocketTimeoutStaysItsOwnBound) {
  testsupport::FakeOllama fake;
  fake.control({{"route_modes", {{"/api/embed", "hang"}}}});
  auto start = Clock::now();
  try {
    ollama_embed_one("x", "m", EmbedOptions{.base_url = fake.base_url(), .timeout = 0.3, .watchdog_timeout = 10.0});
    FAIL() << "no failure";
  } catch (const common::net::HttpClientError& e) {
    EXPECT_EQ(e.kind(), "ReadTimeout");
  }
  EXPECT_LT(seconds_since(start), 2.0);
  // A zero deadline is used as given: the call fails at once.
  EXPECT_THROW(ollama_embed_one("x", "m", EmbedOptions{.base_url = fake.base_url(), .watchdog_timeout = 0.0}),
               OllamaWatchdogTimeout);
}

// --- residency probe ---------------------------------------------------------

TEST(LlmClientProbe, CanonicalNames) {
  // Blanks are trimmed, letters lowered and one trailing ":latest" removed. Only one is removed:
  // "m:latest:latest" becomes "m:latest". Other tags such as ":7b" stay, because they name a
  // different model. An absent name gives an empty string.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {" Nomic-Embed-Text:latest ", "nomic-embed-text"},
      {"qwen2.5-coder:7b", "qwen2.5-coder:7b"},
      {"m:latest:latest", "m:latest"},
      {"m:LATEST", "m"},
      {"M:latest ", "m"},
      {std::nullopt, ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_canonical_model_name(in), out) << in.value_or("(absent)");
}

// Both the requested name and the resident ones are compared in canonical form, so an implicit
// ":latest" matches on either side. For a resident element, a non-empty name decides and model is
// used only in its place: with name "a" and model "b", asking for "b" fails. An object with
// neither reads as an empty name, which is why the empty request matches it.
TEST(LlmClientProbe, MatchesResidentModels) {
  struct Case {
    const char* name;
    json resident;
    std::string wanted;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"case, blanks and :latest", json::array({{{"name", " Nomic-Embed-Text:latest "}}}), "nomic-embed-text", true},
      {"implicit tag on the request", json::array({{{"name", "nomic-embed-text"}}}), "nomic-embed-text:latest", true},
      {"size tag must match", json::array({{{"name", "qwen2.5-coder:7b"}}}), "qwen2.5-coder", false},
      {"only model", json::array({{{"model", "llama3:latest"}}}), "llama3", true},
      {"empty name falls to model", json::array({{{"name", ""}, {"model", "llama3"}}}), "llama3", true},
      {"name wins over model", json::array({{{"name", "a"}, {"model", "b"}}}), "b", false},
      {"non-objects skipped", json::array({"nomic-embed-text", 5, nullptr, {{"name", "x"}}}), "nomic-embed-text",
       false},
      {"later element matches", json::array({"junk", {{"name", "a"}}, {{"model", "B:latest"}}}), "b", true},
      {"empty request matches a nameless element", json::array({{{"size", 1}}}), "", true},
      {"empty list", json::array(), "m", false},
  };
  testsupport::FakeOllama fake;
  for (const auto& c : cases) {
    // Replaces the resident list on the running fake, so the cases do not add up.
    fake.control({{"ps", c.resident}});
    EXPECT_EQ(is_model_loaded(c.wanted, ProbeOptions{.base_url = fake.base_url()}), c.expected) << c.name;
  }
  // The log's last entry belongs to the last probe, and shows that residency is asked with a plain
  // GET.
  auto log = fake.request_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["method"], "GET");
  EXPECT_EQ(log.back()["path"], "/api/ps");
}

// The probe's whole-call bound is 0.5 s. The check allows a loaded machine's
// scheduling delay on top; a probe that lost its bound would hang for seconds
// (the fake's hang and trickle modes never finish on their own).
constexpr double kProbeBound = 1.0;

TEST(LlmClientProbe, EveryFailureReadsAsNotResidentWithinItsTimeout) {
  struct Case {
    const char* name;
    json control;
  };
  // The two slow cases differ. In "hangs" nothing arrives at all, while in "trickles" a byte comes
  // every 0.1 s, so a limit on single reads might never be reached and only a bound on the whole
  // call ends it. In "not an object" and "no models" the body does contain "m", but not where the
  // probe may accept it.
  const std::vector<Case> cases = {
      {"hangs", {{"route_modes", {{"/api/ps", "hang"}}}}},
      {"trickles", {{"route_modes", {{"/api/ps", "trickle"}}}, {"trickle_interval", 0.1}}},
      {"status 500", {{"route_status", {{"/api/ps", 500}}}}},
      {"not JSON", {{"ps_body", "<html>"}}},
      {"not an object", {{"ps_body", "[{\"name\": \"m\"}]"}}},
      {"no models", {{"ps_body", "{\"loaded\": [{\"name\": \"m\"}]}"}}},
      {"models not a list", {{"ps_body", "{\"models\": null}"}}},
      {"connection dropped", {{"route_modes", {{"/api/ps", "down"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeOllama fake({"--model", "m"});
    // The model must be seen as resident first; otherwise the false below could come from a wrong
    // setup and not from the fault.
    ASSERT_TRUE(is_model_loaded("m", ProbeOptions{.base_url = fake.base_url()}));
    fake.control(c.control);
    auto start = Clock::now();
    EXPECT_FALSE(is_model_loaded("m", ProbeOptions{.base_url = fake.base_url()}));
    EXPECT_LT(seconds_since(start), kProbeBound);
  }
  // The fake that was there is started and stopped before the clock starts.
  const std::string closed = closed_base();
  auto start = Clock::now();
  EXPECT_FALSE(is_model_loaded("m", ProbeOptions{.base_url = closed}));
  EXPECT_LT(seconds_since(start), kProbeBound);
}

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point now = Clock::now();
  std::function<Clock::time_point()> fn() {
    // The lambda holds a pointer to this object, so moving now forward is seen at the next call.
    // The clock must outlive whatever keeps the function and must not be relocated meanwhile.
    return [this] { return now; };
  }
};

// Counts what the server really received, which is how a kept answer is told from a repeated
// question that happens to give the same result.
std::size_t requests_to(const testsupport::FakeOllama& fake, const std::string& path) {
  std::size_t n = 0;
  for (const auto& entry : fake.request_log()) n += entry["path"] == path;
  return n;
}

TEST(LlmClientResidencyHold, KeepsEachAnswerForItsTimeOnly) {
  testsupport::FakeOllama fake({"--model", "m"});
  ManualClock clock;
  // Timeline from here: asked at 0 s and kept as resident until 10 s; asked again at 10 s, absent,
  // and kept until 12 s; asked a third time at 12 s. The steps of 9,999 ms and 1,999 ms followed
  // by 1 ms pin the edges: an answer is still used just before its time is up and no longer used
  // exactly at it.
  ResidencyHold hold({.resident_for = std::chrono::seconds(10), .absent_for = std::chrono::seconds(2),
                      .now = clock.fn()});
  const ProbeOptions at{.base_url = fake.base_url()};

  // Resident: asked once, then kept until its time is up.
  EXPECT_TRUE(hold.is_loaded("m", at));
  // From here the server would say no, so a true below can only be the kept answer.
  fake.control({{"ps", json::array()}});
  clock.now += std::chrono::milliseconds(9'999);
  EXPECT_TRUE(hold.is_loaded("M:latest", at));  // the same model, by its canonical name
  EXPECT_EQ(requests_to(fake, "/api/ps"), 1u);

  // The model left: seen once the kept answer expires, and kept shorter.
  clock.now += std::chrono::milliseconds(1);
  EXPECT_FALSE(hold.is_loaded("m", at));
  // The model is listed again, yet the absent answer must hold for its own two seconds.
  fake.control({{"ps_reset", true}});
  clock.now += std::chrono::milliseconds(1'999);
  EXPECT_FALSE(hold.is_loaded("m", at));
  EXPECT_EQ(requests_to(fake, "/api/ps"), 2u);

  // It came back: used again once the short hold is over.
  clock.now += std::chrono::milliseconds(1);
  EXPECT_TRUE(hold.is_loaded("m", at));
  EXPECT_EQ(requests_to(fake, "/api/ps"), 3u);

  // forget() makes the next question ask; other models and servers are
  // kept apart.
  hold.forget("m", fake.base_url());
  EXPECT_TRUE(hold.is_loaded("m", at));
  EXPECT_FALSE(hold.is_loaded("other", at));
  EXPECT_FALSE(hold.is_loaded("m", ProbeOptions{.base_url = closed_base()}));
  // Three requests so far, one after forget() and one for "other". The question to the closed
  // address never reaches this fake, so it is not in the count; its false shows that m's kept
  // answer was not reused for another server.
  EXPECT_EQ(requests_to(fake, "/api/ps"), 5u);
}

TEST(LlmClientKeepAlive, OneThreadReusesOneConnectionAndRecoversFromAGiveUp) {
  testsupport::FakeOllama fake({"--model", "m"});
  const auto connections = [&] { return fake.stats()["connections"].get<int>(); };
  const int before = connections();
  const EmbedOptions at{.base_url = fake.base_url(), .timeout = 2.0};
  ASSERT_TRUE(is_model_loaded("m", ProbeOptions{.base_url = fake.base_url()}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ollama_embed_one("q" + std::to_string(i), "m", at).size(), 768u);
  // stats() itself is one connection.
  EXPECT_EQ(connections() - before, 2);

  // A call given up at its deadline closes its connection; the next call
  // opens a new one and gets its answer.
  fake.control({{"mode", "trickle"}, {"trickle_interval", 0.05}});
  const auto start = Clock::now();
  // Bytes arrive every 0.05 s, far inside the 2.0 s socket timeout, so only the 0.3 s deadline can
  // end this call.
  EXPECT_THROW(ollama_embed_one("slow", "m", EmbedOptions{.base_url = fake.base_url(), .timeout = 2.0,
                                                          .watchdog_timeout = 0.3}),
               OllamaWatchdogTimeout);
  EXPECT_LT(seconds_since(start), 2.0);
  fake.set_mode("ok");
  // If the abandoned connection were used again, the rest of the slow reply could be taken for the
  // answer to this request.
  EXPECT_EQ(ollama_embed_one("after", "m", at).size(), 768u);

  // A connection the server drops is replaced as well.
  fake.set_mode("down");
  EXPECT_FALSE(is_model_loaded("m", ProbeOptions{.base_url = fake.base_url()}));
  fake.set_mode("ok");
  EXPECT_TRUE(is_model_loaded("m", ProbeOptions{.base_url = fake.base_url()}));
}

// --- embeddings ----------------------------------------------------------------

TEST(LlmClientEmbed, OneTextIsSentUnchanged) {
  testsupport::FakeOllama fake;
  auto v = ollama_embed_one("  ", "nomic-embed-text", EmbedOptions{.base_url = fake.base_url()});
  EXPECT_EQ(v.size(), 768u);
  auto bodies = fake.bodies("/api/embed");
  ASSERT_EQ(bodies.size(), 1u);
  // Comparing the whole text fixes the key order and rules out extra keys. The blank input stays
  // as two spaces here, unlike in a batch, where blank texts are replaced.
  EXPECT_EQ(bodies[0].dump(), R"({"model":"nomic-embed-text","input":"  "})");
  // A reply without vectors is an empty vector, not an error.
  fake.set_mode("short");
  EXPECT_TRUE(ollama_embed_one("x", "m", EmbedOptions{.base_url = fake.base_url()}).empty());
}

TEST(LlmClientEmbed, BatchSlicesAndBlankTexts) {
  testsupport::FakeOllama fake;
  std::vector<std::string> texts;
  // Two blank texts are planted, an empty one in the first slice and one of mixed white space in
  // the second, to see that both are handled wherever they fall.
  for (int i = 0; i < 300; ++i) texts.push_back(i == 7 ? "" : i == 200 ? " \t\n" : "text " + std::to_string(i));
  auto out = ollama_embed_batch(texts, "m", BatchOptions{.base_url = fake.base_url()});
  ASSERT_EQ(out.size(), 300u);
  auto bodies = fake.bodies("/api/embed");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["input"].size(), 128u);
  EXPECT_EQ(bodies[1]["input"].size(), 128u);
  // The default slice is 128 texts, so 300 split into 128, 128 and 44. Text 200 thus sits at index
  // 72 of the second slice, and text 299 at index 43 of the third.
  EXPECT_EQ(bodies[2]["input"].size(), 44u);
  EXPECT_EQ(bodies[0]["input"][7], " ");
  EXPECT_EQ(bodies[1]["input"][200 - 128], " ");
  EXPECT_EQ(bodies[2]["input"][43], "text 299");
  // Vectors stay paired with their texts.
  EXPECT_EQ(out[299], ollama_embed_one("text 299", "m", EmbedOptions{.base_url = fake.base_url()}));
  // An empty text was sent as one space, so its vector must be the one a single space gets.
  EXPECT_EQ(out[7], ollama_embed_one(" ", "m", EmbedOptions{.base_url = fake.base_url()}));

  EXPECT_TRUE(ollama_embed_batch({}, "m", BatchOptions{.base_url = fake.base_url()}).empty());
  EXPECT_EQ(fake.bodies("/api/embed").size(), 5u);  // the two single calls above, nothing for the empty list
  // Slices of zero texts would never get through the list, so that size is refused with an
  // exception.
  EXPECT_THROW(ollama_embed_batch({"a"}, "m", BatchOptions{.base_url = fake.base_url(), .chunk = 0}),
               std::invalid_argument);
}

TEST(LlmClientEmbed, FailedSliceFallsBackToSingleCalls) {
  testsupport::FakeOllama fake;
  const auto base = fake.base_url();
  auto single = [&](const std::string& t) { return ollama_embed_one(t, "m", EmbedOptions{.base_url = base}); };

  // The first slice fails and so does one single call: zeros of 768.
  auto out = ollama_embed_batch({"a[[fail]]", "b"}, "m", BatchOptions{.base_url = base, .chunk = 2});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Vector(768, 0.0));
  EXPECT_EQ(out[1], single("b"));

  // An earlier slice fixes the length of the zero vectors; a single call's own
  // vector in the failed slice does not change it.
  out = ollama_embed_batch({"a[[dim=4]]", "b[[dim=4]]", "c[[dim=6]]", "d[[fail]]", "e[[fail]]"}, "m",
                           BatchOptions{.base_url = base, .chunk = 2});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].size(), 4u);
  EXPECT_EQ(out[2].size(), 6u);
  EXPECT_EQ(out[3], Vector(4, 0.0));
  EXPECT_EQ(out[4], Vector(4, 0.0));

  // The server down: one zero vector per text.
  out = ollama_embed_batch({"x", "y", "z"}, "m", BatchOptions{.base_url = closed_base()});
  // A batch call does not throw when the server cannot be reached: the output still has one entry
  // per text, so callers can tell such a failure only by the zeros.
  EXPECT_EQ(out, std::vector<Vector>(3, Vector(768, 0.0)));
}

// A reply with fewer vectors than texts would pair texts with the wrong
// vectors: the slice takes the per-text road instead of a shorter output.
TEST(LlmClientEmbed, ShortReplyTakesTheFallback) {
  testsupport::FakeOllama fake({"--mode", "short"});
  auto out = ollama_embed_batch({"a", "b", "c"}, "m", BatchOptions{.base_url = fake.base_url()});
  ASSERT_EQ(out.size(), 3u);
  auto bodies = fake.bodies("/api/embed");
  // One request for the slice and then one per text: 1 + 3 = 4. The first input is an array, and
  // the ones after it are plain strings in the order of the texts.
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_TRUE(bodies[0]["input"].is_array());
  EXPECT_EQ(bodies[1]["input"], "a");
  EXPECT_EQ(bodies[3]["input"], "c");
  // The fake's single answers hold no vector: empty, as a reply without
  // vectors always reads.
  for (const auto& v : out) EXPECT_TRUE(v.empty());
}

TEST(LlmClientEmbed, TrailingSlashesFormTheSameAddresses) {
  testsupport::FakeOllama fake({"--model", "m"});
  // Joining the path to a base that ends in a slash would otherwise give a double slash, and the
  // logged path would differ.
  for (const std::string suffix : {"", "/", "///"}) {
    const std::string base = fake.base_url() + suffix;
    ollama_embed_one("x", "m", EmbedOptions{.base_url = base});
    ollama_embed_batch({"x"}, "m", BatchOptions{.base_url = base});
    GenerateOptions g;
    g.base_url = base;
    ollama_generate("p", "m", g);
    EXPECT_TRUE(is_model_loaded("m", ProbeOptions{.base_url = base}));
  }
  std::vector<std::string> paths;
  for (const auto& entry : fake.request_log()) paths.push_back(entry["path"]);
  const std::vector<std::string> round = {"/api/embed", "/api/embed", "/api/generate", "/api/ps"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), round.begin(), round.end());
  // Three rounds of four paths. Comparing the full log also shows that no call made an extra
  // request, for example a fallback after a failed address.
  EXPECT_EQ(paths, expected);
}

// --- built callables -------------------------------------------------------------

TEST(ModelFns, ReadTheConfigurationAtEveryCall) {
  testsupport::FakeOllama fake;
  // The callables and the test share this one object. The fields are changed only after the
  // callables are built, so names copied at build time would send the old models.
  auto config = std::make_shared<LocalRuntimeConfig>();
  auto llm = make_llm_fn(config, fake.base_url());
  auto judge = make_judge_fn(config, fake.base_url());
  auto embed = make_embed_fn(config, EmbedFnOptions{.base_url = fake.base_url()});
  ASSERT_TRUE(embed.has_batch());

  config->extractor_model = "extractor-b";
  config->judge_model = "judge-b";
  config->embed_model = "embed-b";
  config->llm_temperature = 0.7;
  llm("one");
  judge("two");
  embed("three");
  EXPECT_EQ(embed_all(embed, {"four", "five"}).size(), 2u);

  auto gen = fake.bodies("/api/generate");
  ASSERT_EQ(gen.size(), 2u);
  EXPECT_EQ(gen[0]["model"], "extractor-b");
  EXPECT_EQ(gen[0]["prompt"], "one");
  EXPECT_EQ(gen[0]["options"]["temperature"], 0.7);
  EXPECT_EQ(gen[0]["format"], "json");
  EXPECT_EQ(gen[1]["model"], "judge-b");
  auto emb = fake.bodies("/api/embed");
  // One request for the single text and one for the pair: embed_all took the batch form, which
  // puts both texts into one array.
  ASSERT_EQ(emb.size(), 2u);
  EXPECT_EQ(emb[0]["model"], "embed-b");
  EXPECT_EQ(emb[1]["input"], json::array({"four", "five"}));
}

TEST(ModelFns, EmbedAllUsesTheSingleFormWithoutBatch) {
  int calls = 0;
  // Only the single form is set, so has_batch() is false and embed_all has to call it once per
  // text. The vector holds the length of the text, 1.0 for "a" and 3.0 for "bcd", which checks the
  // order of the results as well as their number.
  EmbedFn fn{.one = [&](const std::string& t) {
    ++calls;
    return Vector{static_cast<double>(t.size())};
  }};
  EXPECT_FALSE(fn.has_batch());
  EXPECT_EQ(embed_all(fn, {"a", "bcd"}), (std::vector<Vector>{{1.0}, {3.0}}));
  EXPECT_EQ(calls, 2);
}

// --- process-wide values -----------------------------------------------------------

TEST(LlmClientEnvValues, WholeNumbersOnly) {
  // Absent values give the defaults. The values come in as arguments, so this test neither reads
  // nor disturbs the ones the process has already taken from its environment.
  auto d = parse_ollama_env(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(d.base, "http://127.0.0.1:11434");
  EXPECT_EQ(d.num_ctx, 16384);
  EXPECT_EQ(d.num_predict, 0);
  auto v = parse_ollama_env("http://h:1/", " 8192 ", "-1");
  EXPECT_EQ(v.base, "http://h:1/");  // stored as it stands
  EXPECT_EQ(v.num_ctx, 8192);
  // A negative limit is accepted here; it has its effect later, when a generate request leaves out
  // any num_predict that is not above zero.
  EXPECT_EQ(v.num_predict, -1);

  // The form counts, not the value: "4.0" and "1e3" are refused although they equal whole numbers.
  // An empty string is an error too, unlike an unset variable, which gives the default.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"16k", "OLLAMA_NUM_CTX"}, {"4.0", "OLLAMA_NUM_CTX"}, {"", "OLLAMA_NUM_CTX"}, {"1e3", "OLLAMA_NUM_PREDICT"}};
  for (const auto& [value, variable] : bad) {
    try {
      if (variable == "OLLAMA_NUM_CTX") parse_ollama_env(std::nullopt, value, std::nullopt);
      else parse_ollama_env(std::nullopt, std::nullopt, value);
      ADD_FAILURE() << value << " accepted";
    } catch (const OllamaConfigError& e) {
      // The message must name the variable, so that a user with several of them set knows which
      // one to correct.
      EXPECT_NE(std::string(e.what()).find(variable), std::string::npos) << e.what();
    }
  }
}

// The values are read once per process, so this runs in a fresh copy of the
// test program (the "threadsafe" death-test style re-executes it).
TEST(LlmClientEnvValuesDeathTest, InvalidNumberMakesEveryUseFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so its setenv() calls do not reach the other tests. The
  // child exits with 0 only if nothing went wrong, and the details it prints go to its error
  // output.
  EXPECT_EXIT(
      {
        ::setenv("OLLAMA_NUM_CTX", "16k", 1);
        int wrong = 0;
        auto expect_config_error = [&](const char* what, const std::function<void()>& use) {
          // Three outcomes count as wrong: no error at all, a configuration error that does not
          // name OLLAMA_NUM_CTX, and an exception of another type. The order of the handlers
          // matters, since the general one would catch the configuration error if it came first.
          try {
            use();
            std::cerr << what << ": no error\n";
            ++wrong;
          } catch (const OllamaConfigError& e) {
            if (std::string(e.what()).find("OLLAMA_NUM_CTX") == std::string::npos) ++wrong;
          } catch (const std::exception& e) {
            std::cerr << what << ": " << e.what() << "\n";
            ++wrong;
          }
        };
        const std::string base = "http://127.0.0.1:9";
        for (int round = 0; round < 2; ++round) {
          // The request gives its own num_ctx and so has no need of the broken value, yet it must
          // fail all the same. The second round runs after the variable has been corrected and
          // must fail again, which shows that a failed reading is kept and not tried anew.
          expect_config_error("generate", [&] {
            GenerateOptions o;
            o.base_url = base;
            o.num_ctx = 4096;
            ollama_generate("p", "m", o);
          });
          expect_config_error("embed", [&] { ollama_embed_one("x", "m", EmbedOptions{.base_url = base}); });
          expect_config_error("batch", [&] { ollama_embed_batch({"x"}, "m", BatchOptions{.base_url = base}); });
          expect_config_error("probe", [&] { is_model_loaded("m", ProbeOptions{.base_url = base}); });
          // Building the callable is enough to fail here; no prompt is ever sent.
          expect_config_error("builder", [&] { make_llm_fn(LocalRuntimeConfig{}); });
          expect_config_error("built", [&] { make_embed_fn(LocalRuntimeConfig{}, {.base_url = base})("x"); });
          ::setenv("OLLAMA_NUM_CTX", "4096", 1);  // too late: read once
        }
        std::exit(wrong == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
