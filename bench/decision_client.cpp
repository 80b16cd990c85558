// Costs of the decision client: encoding and digesting a 128-candidate
// request, verifying a signed answer that names 128 ids, and a whole
// decision over loopback HTTPS with a fresh TLS handshake against the fake
// decision service, less the time the fake spends on it (it reports that in
// "X-Fake-Elapsed-Us"; its signing runs openssl as a child process).
//
// The HTTPS case needs python3 and openssl, and finds the fake under
// $QS_SOURCE_DIR/tests/fakes (default: two levels above this program, i.e. the
// source tree that holds build/bench/).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "common/timefmt.hpp"
#include "engine/memory/base/decisions/client.hpp"
#include "engine/memory/base/decisions/https_transport.hpp"
#include "engine/memory/base/decisions/local_engine.hpp"
#include "engine/memory/base/decisions/local_transport.hpp"
#include "engine/memory/base/decisions/verification.hpp"

// Times the client's work on fixed requests, from encoding and signature checks up to whole
// decisions, and reports through the benchmark library. The verification cases share one answer
// signed in memory. The whole-decision cases give the same client class different transports:
// HTTPS to a child process, or the engine inside this process. For HTTPS, the child must be
// running and scripted, and its endpoint and key handed to the client, before the first decision.
// Both keep their own samples and sort them after the loop for percentiles.
extern char** environ;

namespace d = engine::memory::decisions;
namespace fs = std::filesystem;
using d::Json;
using namespace std::chrono_literals;

namespace {

// Starting at 100000 keeps each id at eleven characters for the 128 values used here, so 0 gives
// cand_100000 and 127 gives cand_100127.
std::string candidate_id(int i) { return "cand_" + std::to_string(100000 + i); }

// Apart from the random request_id the content is fixed, so the size of the encoded text does not
// vary between runs, though its digest does.
Json envelope_with_128_candidates() {
  Json candidates = Json::array();
  for (int i = 0; i < 128; ++i) {
    // Scores run from 0.5 to 0.65621 (i = 127), so the encoder has many fractional numbers to
    // write as well as strings, integers and booleans.
    candidates.push_back({{"opaque", candidate_id(i)},
                          {"score", 0.5 + i * 0.00123},
                          {"tokens", 40 + i},
                          {"age_days", i % 30},
                          {"pinned", i % 7 == 0},
                          {"kind", i % 2 ? "fact" : "abstraction"}});
  }
  Json input = {{"candidates", std::move(candidates)}, {"token_budget", 4096}, {"family", "general"}};
  return {{"contract_version", "quillmere/engine/v1"},
          {"request_id", common::uuid4()},
          {"sent_at", "2025-03-01T10:00:00.250000Z"},
          {"product", "scrivan"},
          {"client_build_id", "scrivan/0.6.32"},
          {"operation", "retrieval.rank.v2"},
          {"input", std::move(input)}};
}

void BM_EncodeAndDigest128CandidateRequest(benchmark::State& state) {
  // Built once before the loop, so neither the uuid nor the construction of the tree is timed.
  const Json envelope = envelope_with_128_candidates();
  for (auto _ : state) {
    const std::string body = d::canonical_json(envelope);
    benchmark::DoNotOptimize(d::base64url(common::sha256_raw(body)));
  }
}
BENCHMARK(BM_EncodeAndDigest128CandidateRequest)->Unit(benchmark::kMicrosecond);

// Members are initialised in declaration order: public_b64 reads seed, so seed must stay above it,
// and the constructor body reads the finished request_body and request_id.
struct SignedCase {
  // An Ed25519 seed is exactly 32 bytes; a fixed one gives the same key pair on each run.
  std::string seed = std::string(32, 'k');
  std::string public_b64 = common::base64_encode(common::ed25519_public_key(seed));
  std::string request_body = d::canonical_json(envelope_with_128_candidates());
  std::string request_id = "4b1f8a2e-93c1-4d0a-8f6e-2a7c9e5b1d30";
  // Stands still between the answer's issued_at (one second earlier) and expires_at (one minute
  // later), so the answer never ages, whatever the real date.
  common::FixedClock clock{*common::parse_iso8601("2025-03-01T10:00:00Z")};
  std::string wire;

  SignedCase() {
    Json ordered = Json::array(), selected = Json::array();
    for (int i = 0; i < 128; ++i) {
      ordered.push_back(candidate_id(i));
      // Even indexes only: 64 of the 128 ids appear a second time, so the answer carries 192 id
      // strings.
      if (i % 2 == 0) selected.push_back(candidate_id(i));
    }
    Json answer = {
        {"contract_version", "quillmere/engine/v1"},
        {"request_id", request_id},
        {"decision",
         {{"operation", "retrieval.rank.v2"},
          {"result",
           {{"ordered_candidate_ids", ordered},
            {"selected_candidate_ids", selected},
            {"token_budget", 4096},
            {"selected_tokens", 3900},
            {"policy_version", "quillmere-retrieval/2"}}}}},
        {"decision_id", "dec_0001"},
        {"engine_revision", "engine/7"},
        {"input_digest", d::base64url(common::sha256_raw(request_body))},
        {"watermark", "wm1_" + std::string(32, 'a')},
        {"issued_at", "2025-03-01T09:59:59Z"},
        {"expires_at", "2025-03-01T10:01:00Z"}};
    // Signs the canonical text while the answer has no signature field; adding the field first
    // would change the text being signed.
    const std::string signature = common::ed25519_sign(seed, d::canonical_json(answer));
    answer["signature"] = common::base64_encode(signature, common::Base64Alphabet::url_safe, false);
    // Written by dumps with the signature included, so these bytes are not themselves the signed
    // text.
    wire = common::dumps(answer);
  }

  // Hands the verifier the same id, operation, request text and key the constructor built the
  // answer from. Change one side and the other must follow.
  d::AnswerBinding binding() const {
    return {.request_id = request_id,
            .operation = "retrieval.rank.v2",
            .request_body = request_body,
            .public_key_b64 = public_b64,
            .clock = clock};
  }
};

void BM_VerifySigned128IdAnswer(benchmark::State& state) {
  const SignedCase c;
  // Parsed outside the loop, so this case times only the building of the binding and the
  // verification.
  const Json payload = common::parse_json(c.wire, common::json_parse::strict);
  for (auto _ : state) benchmark::DoNotOptimize(d::verify_response(payload, c.binding()));
}
BENCHMARK(BM_VerifySigned128IdAnswer)->Unit(benchmark::kMicrosecond);

// Differs from the previous case only by parsing inside the loop, so the gap between the two
// figures is the cost of the strict parse.
void BM_ParseAndVerifySigned128IdAnswer(benchmark::State& state) {
  const SignedCase c;
  for (auto _ : state) {
    const Json payload = common::parse_json(c.wire, common::json_parse::strict);
    benchmark::DoNotOptimize(d::verify_response(payload, c.binding()));
  }
}
BENCHMARK(BM_ParseAndVerifySigned128IdAnswer)->Unit(benchmark::kMicrosecond);

// --- Loopback HTTPS -----------------------------------------------------------

fs::path source_dir() {
  if (const char* dir = std::getenv("QS_SOURCE_DIR")) return dir;
  // Each parent_path drops one component: /src/build/bench/prog becomes /src/build/bench, then
  // /src/build, then /src.
  return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fake decision service as a child process, with its keys and
// certificate in a private temporary directory.
class FakeService {
 public:
  FakeService() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qs-decision-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    auto p = [&](const char* name) { return (dir_ / name).string(); };
    // The certificate is self-signed, so the same file later serves as the CA. Its name,
    // localhost, must match the host in endpoint, and -nodes leaves the key without a passphrase
    // so the child can load it unattended.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout '" + p("tls.key") + "' -out '" + p("tls.pem") + "'");
    run("openssl genpkey -algorithm ed25519 -out '" + p("sign.pem") + "'");
    run("openssl pkey -in '" + p("sign.pem") + "' -pubout -outform DER -out '" + p("sign.der") + "'");
    const std::string der = read_file(p("sign.der"));
    // The DER form of an Ed25519 public key is a short header followed by the raw 32-byte key, so
    // the tail is the key itself.
    public_key = common::base64_encode(der.substr(der.size() - 32));
    ca_pem = read_file(p("tls.pem"));

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args{"python3", (source_dir() / "tests/fakes/fake_decision_service.py").string(),
                                  p("tls.pem"), p("tls.key"), p("sign.pem"), p("sign.pem")};
    // Holds pointers into the strings of args, which must stay alive and unchanged until the
    // spawn; the list must end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, through which it announces its control port.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or the read loop below would never see end of file
    // if the child exited without printing a line.
    close(fds[1]);
    if (rc != 0) throw std::runtime_error("cannot start python3");
    std::string line;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(fds[0]);
    if (line.empty()) throw std::runtime_error("the fake decision service did not start");
    control_ = "http://127.0.0.1:" + line;
    // The first port speaks plain HTTP and is for control only; the TLS port is a separate one
    // that has to be asked for.
    const auto port = common::parse_json(common::net::fetch_blocking({.url = control_ + "/tls-port"}).body)["port"];
    endpoint = "https://localhost:" + std::to_string(port.get<int>());
  }
  ~FakeService() {
    // pid_ is -1 until a child is spawned, and kill with -1 would signal every process this user
    // may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    // The error_code form does not throw on a file system error, which matters in a destructor.
    fs::remove_all(dir_, ec);
  }

  void script(const Json& value) const {
    common::net::ClientRequest req{.method = "POST", .url = control_ + "/script"};
    req.body = common::dumps(value);
    common::net::fetch_blocking(std::move(req));
  }

  std::string public_key, ca_pem, endpoint;

 private:
  // Goes through the shell, which is why callers put paths in single quotes. Output is discarded,
  // so a failure reports just the command.
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  fs::path dir_;
  std::string control_;
  pid_t pid_ = -1;
};

// The HTTPS transport, noting the time the fake reported for each reply.
class TimedTransport final : public d::DecisionTransport {
 public:
  explicit TimedTransport(std::string ca) : inner_(std::move(ca)) {}
  d::DecisionReply exchange(const d::DecisionExchange& request) const override {
    auto reply = inner_.exchange(request);
    for (const auto& [name, value] : reply.headers)
      if (name == "X-Fake-Elapsed-Us") last_fake_us = std::stoll(value);
    return reply;
  }
  // Mutable because exchange is const in the interface. It holds one value, so it must be read
  // after each decision and before the next.
  mutable long long last_fake_us = 0;

 private:
  d::HttpsDecisionTransport inner_;
};

void BM_LoopbackHttpsDecisionLessTheFake(benchmark::State& state) {
  std::unique_ptr<FakeService> fake;
  try {
    fake = std::make_unique<FakeService>();
  } catch (const std::exception& e) {
    // Without python3 or openssl this case is reported as an error and the other benchmarks still
    // run.
    state.SkipWithError(e.what());
    return;
  }
  fake->script({{"mode", "sign"},
                {"result",
                 {{"action", "novel"},
                  {"reason_code", "below_novel_band"},
                  {"max_similarity", 0.42},
                  {"policy_version", "quillmere-gate/1"}}}});
  // Shared with the settings, so the loop can read last_fake_us from the very transport the client
  // uses.
  auto transport = std::make_shared<TimedTransport>(fake->ca_pem);
  d::ClientSettings settings;
  settings.pinned_endpoint = fake->endpoint;
  settings.transport = transport;
  const d::PrivateEngineClient client("scrivan", "scrivan/0.6.32", fake->public_key, settings);
  const Json input = {{"similarity", 0.42}, {"band", "novel"}, {"sketch_hits", 0}};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(client.decide("gate.route.v1", input));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Wall time is in seconds and the fake's in microseconds: 0.012 s of wall time with 9000
    // reported leaves 0.003 s.
    const double own = wall - static_cast<double>(transport->last_fake_us) / 1e6;
    samples.push_back(own);
    // UseManualTime makes the library report this figure in place of its own clock.
    state.SetIterationTime(own);
  }
  std::sort(samples.begin(), samples.end());
  // Needs sorted samples. With 300, p50 reads index 150 and p99 index 297; the min keeps q = 1 on
  // the last element.
  auto percentile = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  state.counters["p50_ms"] = percentile(0.50) * 1e3;
  state.counters["p99_ms"] = percentile(0.99) * 1e3;
}
BENCHMARK(BM_LoopbackHttpsDecisionLessTheFake)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// A whole in-process decision of the local engine: a 128-candidate retrieval
// request encoded, decided, signed and verified (argument 0), and the
// engine's ranking rule alone (argument 1).
void BM_LocalEngineDecision128CandidateRetrieval(benchmark::State& state) {
  d::InstallKey key{std::string(32, 'e'), {}};
  // The public half must be filled in before the key goes to the transport and the client below.
  key.public_b64 = common::base64_encode(common::ed25519_public_key(key.seed));
  d::ClientSettings settings;
  settings.pinned_endpoint = std::string(d::LOCAL_ENGINE_ENDPOINT);
  settings.transport = std::make_shared<d::LocalDecisionTransport>(key);
  const d::PrivateEngineClient client("scrivan", "scrivan/0.6.32", key.public_b64, settings);
  Json candidates = Json::array();
  // Semantic rises from -1 in steps of 1/64, and the last candidate is lowered by one step: 126
  // and 127 both get 0.96875, a tie in that field.
  for (int i = 0; i < 128; ++i)
    candidates.push_back({{"id", "candidate_" + std::to_string(100000000 + i)},
                          {"semantic", -1.0 + i / 64.0 - (i == 127 ? 1.0 / 64 : 0.0)},
                          {"lexical", i % 3 == 0 ? 1.0 : 0.0},
                          {"age_days", 0.5 * i},
                          {"importance", i % 11},
                          {"uses", i * 7},
                          {"provenance_ok", i % 2 == 0},
                          {"contradicted", i % 17 == 0},
                          {"stale", i % 19 == 0},
                          {"token_cost", 40 + i},
                          {"source_kind", i % 2 ? "episodic" : "canonical"},
                          {"symbol_overlap", i % 4}});
  const Json input = {{"query_kind", "exact"}, {"token_budget", 4096}, {"candidates", std::move(candidates)}};
  // Returns early, so this argument reports no percentile counters.
  if (state.range(0) == 1) {  // the engine's rule alone
    for (auto _ : state) benchmark::DoNotOptimize(d::decide_locally("retrieval.rank.v2", input));
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(client.decide("retrieval.rank.v2", input));
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  // With 2000 samples, p50 reads index 1000 and p99 index 1980.
  auto percentile = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  state.counters["p50_us"] = percentile(0.50) * 1e6;
  state.counters["p99_us"] = percentile(0.99) * 1e6;
}
BENCHMARK(BM_LocalEngineDecision128CandidateRetrieval)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
