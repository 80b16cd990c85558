// What the engine's model client adds to a call of the local model server:
// one embedding, one batch of 128 texts and one generate call, each sent
// through the client and, for comparison, as the same request bytes over a
// bare socket (a new connection per call, as the client opens one) that reads
// the reply without parsing it. The server is an in-process stand-in that
// answers canned replies of the real shapes (768 values per vector).
//
// Reported per benchmark: the median and 99th percentile of the call latency
// in microseconds (p50_us, p99_us); the client benchmarks also report
// added_p50_us and added_p99_us, their figures minus those of the bare
// socket benchmark of the same call (which runs first).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "native_peers.hpp"
#include "core/storage/ollama_embed.hpp"
#include "engine/memory/base/llm/ollama_client.hpp"

namespace {

namespace net = common::net;
namespace llm = engine::memory::llm;

std::string vector_text(std::size_t seed) {
  std::string out = "[";
  for (std::size_t i = 0; i < 768; ++i) {
    if (i) out += ", ";
    const double v = std::round(std::sin(static_cast<double>(seed * 768 + i)) * 0.05 * 1e7) / 1e7;
    out += common::float_repr(v);
  }
  return out + "]";
}

std::string embed_reply(std::size_t count) {
  std::string out = R"({"model": "nomic-embed-text", "embeddings": [)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += vector_text(i);
  }
  return out + "]}";
}

const std::string kGenerateReply =
    R"({"model": "qwen2.5-coder:7b", "response": "{\"facts\": [{\"text\": \"The API server listens on port 8080.\", )"
    R"(\"type\": \"mutable_fact\", \"importance\": 6, \"entities\": [\"API server\"], \"valid_from\": \"\"}]}", "done": true})";

struct Replies {
  std::string one = embed_reply(1);
  std::string batch = embed_reply(128);
};

const Replies& replies() {
  static const Replies r;
  return r;
}

net::Task<void> answer(net::Request& request, net::ResponseWriter& writer) {
  auto body = co_await request.read_body(64u << 20);
  net::Response r;
  r.headers.set("Content-Type", "application/json");
  if (request.path == "/api/generate") {
    r.body = kGenerateReply;
  } else {
    // The batch request's input is a list; a single one is a text.
    r.body = body.body.find(R"("input": [)") != std::string::npos ? replies().batch : replies().one;
  }
  co_await writer.send(std::move(r));
}

testsupport::ServerThread& served() {
  static auto* s = new testsupport::ServerThread(answer);
  return *s;
}

// One request on a fresh connection; reads the whole reply (Content-Length).
bool bare_exchange(std::uint16_t port, const std::string& request) {
  const int fd = benchsupport::connect_loopback(port);
  bool ok = fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string got;
  std::size_t need = std::string::npos;
  while (ok) {
    if (need == std::string::npos) {
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = got.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto cl = head.find("content-length: ");
        if (cl == std::string::npos) {
          ok = false;
          break;
        }
        need = head_end + 4 + std::stoul(head.substr(cl + 16));
      }
    }
    if (need != std::string::npos && got.size() >= need) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) ok = false;
    else got.append(buf, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

std::string raw_post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served().port()) +
         "\r\ncontent-type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<std::string> batch_texts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 128; ++i)
    texts.push_back("def handler_" + std::to_string(i) + "(request):\n    return render(request, 'page.html')");
  return texts;
}

std::string generate_body() {
  nlohmann::ordered_json b;
  b["model"] = "qwen2.5-coder:7b";
  b["prompt"] = "Extract the facts of this chunk: the API server listens on port 8080.";
  b["stream"] = false;
  b["options"] = {{"temperature", 0.0}, {"seed", 0}, {"num_ctx", 16384}};
  b["format"] = "json";
  b["think"] = false;
  return common::dumps(b, common::json_style::standard);
}

std::map<std::string, std::pair<double, double>> g_bare;  // call -> (p50, p99)

template <class Fn>
void measure(benchmark::State& state, const std::string& call, bool bare, Fn&& fn) {
  served();
  fn();  // warm-up, not measured
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!fn()) {
      state.SkipWithError("call failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  if (bare) {
    g_bare[call] = {p50, p99};
  } else if (auto it = g_bare.find(call); it != g_bare.end()) {
    state.counters["added_p50_us"] = p50 - it->second.first;
    state.counters["added_p99_us"] = p99 - it->second.second;
  }
}

void BM_BareEmbedOne(benchmark::State& s) {
  const auto request = raw_post("/api/embed", core::storage::embed_request_body("nomic-embed-text", "a text"));
  measure(s, "one", true, [&] { return bare_exchange(served().port(), request); });
}
void BM_ClientEmbedOne(benchmark::State& s) {
  const llm::EmbedOptions o{.base_url = served().url("")};
  measure(s, "one", false, [&] { return llm::ollama_embed_one("a text", "nomic-embed-text", o).size() == 768; });
}

void BM_BareEmbedBatch128(benchmark::State& s) {
  const auto request =
      raw_post("/api/embed", core::storage::embed_request_body("nomic-embed-text", batch_texts()));
  measure(s, "batch", true, [&] { return bare_exchange(served().port(), request); });
}
void BM_ClientEmbedBatch128(benchmark::State& s) {
  const llm::BatchOptions o{.base_url = served().url("")};
  const auto texts = batch_texts();
  measure(s, "batch", false, [&] { return llm::ollama_embed_batch(texts, "nomic-embed-text", o).size() == 128; });
}

void BM_BareGenerate(benchmark::State& s) {
  const auto request = raw_post("/api/generate", generate_body());
  measure(s, "generate", true, [&] { return bare_exchange(served().port(), request); });
}
void BM_ClientGenerate(benchmark::State& s) {
  llm::GenerateOptions o;
  o.base_url = served().url("");
  o.num_ctx = 16384;
  o.num_predict = 0;
  measure(s, "generate", false, [&] {
    return !llm::ollama_generate("Extract the facts of this chunk: the API server listens on port 8080.",
                                 "qwen2.5-coder:7b", o)
                .empty();
  });
}

}  // namespace

BENCHMARK(BM_BareEmbedOne)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientEmbedOne)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEmbedBatch128)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientEmbedBatch128)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareGenerate)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientGenerate)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
