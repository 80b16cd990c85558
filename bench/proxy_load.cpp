// Load on the built proxy binary: chat completions of 1 KB, 100 KB and 1 MB,
// whole and streamed, from 1, 8 and 64 clients at once, each on its own
// keep-alive connection; the same chats as an agent's conversation that
// grows by a turn with every request (see GrowingChat; "-grow-" in the case
// names), each client with its own; and Responses requests of 1 KB that each ask a new
// question (so that every one of them waits for the core's context block, as
// an agent's turn does). The provider and the core are native servers in
// this program (the chat cases' context block comes from the proxy's cache
// after the first request; the growing ones and the Responses ones ask a new
// question each call, so each call waits for the core). Every case runs four ways: straight to the
// provider, through the proxy, and through nginx with one worker process and
// with four (upstream keep-alive, no buffering) when nginx is on PATH, in
// rounds that take turns (direct, proxy, nginx, nginx x4, direct, ...) so
// that a machine whose speed drifts weighs on all alike. Reported per case:
// what each proxy adds to the median, 95th and 99th percentile latency (time
// to first byte for streams), its requests per second and its CPU time per
// request (all its processes), and the proxy's ratios to both nginx. At the
// end, for each pair of 100 KB and 1 MB cases, how the CPU per request grows
// with the body: the exponent b of cpu ~ bytes^b. Not part of the test run:
// start it by hand on a quiet machine.
//
//   build/bench/bench_proxy_load [path/to/quillmere-scrivan] [seconds per case]
//                                [--case 1k-whole-1]... [--no-nginx] [--strace]
//                                [--counts] [--rounds N]
//
// At the end the bench checks its goals on the cases that ran and exits 1
// when one is past (every ratio is to nginx with one worker, in the same
// run): the growing conversation's CPU per request at most 3x nginx's, at
// every size; 1 KB whole from one client, what the proxy adds to the median
// at most 1.5x what nginx adds; 1 KB whole from 64 clients, CPU per request
// at most 2.5x nginx's; and with --counts, the bytes the growing
// conversation copies at most 1.5x the body. That last one is judged against
// the body as it reaches the provider, i.e. the client's body plus the
// context block the proxy places in it, not the client's body alone: the
// bench's core answers with a block of about 6 KB, which the proxy must at
// least write once, so a 1 KB request could never copy as little as 1.5 KB.
//
// --case picks cases by name (size 1k|100k|1m, whole|stream|grow|grow-stream,
// clients, or resp-new-whole-1 / resp-new-stream-1), e.g. to profile one case with
// `perf record -p <pid>` (the pids are printed).
// --strace counts each proxy's system calls over the measured period of each
// case (strace -c -f, attached after the warm-up) and prints them per
// request; strace slows every call, so take latencies from a run without it.
// --counts runs a second proxy beside the measured one with a copy counter
// preloaded (copy_counter.c, libqs_copy_counter.so beside this program) and
// gives it one more turn of each case, alone: it prints the bytes user space
// copied (memcpy, memmove, mempcpy, strcpy, stpcpy and their _chk forms),
// the allocations (malloc, calloc, realloc and the aligned forms; operator
// new takes its blocks from malloc) and the heap bytes asked, per request.
// Copies the compiler inlines (small ones of known size) and copies inside
// the C library are not seen: the figures are floors. The counted proxy's
// CPU is not reported; the measured one runs without the counter.
// --rounds splits each case's time into N turns per way (default 4; 1 with
// --strace).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/net/http.hpp"
#include "copy_counter.h"
#include "native_peers.hpp"
#include "engine/consent.hpp"
#include "percentile.hpp"

extern char** environ;

namespace {

namespace net = common::net;
namespace fs = std::filesystem;
using benchsupport::rss_kib;
using Clock = std::chrono::steady_clock;

const std::string kCompletion =
    R"({"id":"chatcmpl-b","object":"chat.completion","created":1700000000,"model":"gpt-4o","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"The entry point is src/app.py, function main."},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1500,"completion_tokens":12}})";

const std::string kResponse =
    R"({"id":"resp_b","object":"response","created_at":1700000000,"status":"completed","model":"gpt-4o",)"
    R"("output":[{"type":"message","id":"msg_b","role":"assistant","content":[{"type":"output_text",)"
    R"("text":"The entry point is src/app.py, function main."}]}],"usage":{"input_tokens":1500,"output_tokens":12}})";

// Body bytes the provider has received, over every way: read over a period
// in which only one way sends, it is what that way forwarded.
std::atomic<std::uint64_t> provider_body_bytes{0};

net::Task<void> provider_answer(net::Request& request, net::ResponseWriter& writer) {
  auto body = co_await request.read_body(1 << 25);
  provider_body_bytes += body.body.size();
  const bool responses = request.path.find("/responses") != std::string::npos;
  if (body.body.find("\"stream\":true") == std::string::npos) {
    net::Response r;
    r.headers.set("content-type", "application/json");
    r.body = responses ? kResponse : kCompletion;
    co_await writer.send(std::move(r));
    co_return;
  }
  net::Headers headers;
  headers.set("content-type", "text/event-stream");
  if (!co_await writer.begin_stream(200, std::move(headers))) co_return;
  if (responses) {
    if (!co_await writer.write("event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_b\"}}\n\n"))
      co_return;
    for (int i = 0; i < 20; ++i) {
      std::string event = "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"tok" +
                          std::to_string(i) + " \"}\n\n";
      if (!co_await writer.write(event)) co_return;
    }
    co_await writer.write("event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_b\","
                          "\"usage\":{\"input_tokens\":1500,\"output_tokens\":20}}}\n\n");
    co_await writer.end_stream();
    co_return;
  }
  for (int i = 0; i < 20; ++i) {
    std::string event = R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok)" +
                        std::to_string(i) + R"( "}}]})" + "\n\n";
    if (!co_await writer.write(event)) co_return;
  }
  co_await writer.write(R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":1500,"completion_tokens":20}})"
                        "\n\ndata: [DONE]\n\n");
  co_await writer.end_stream();
}

net::Task<void> core_answer(net::Request& request, net::ResponseWriter& writer) {
  co_await request.read_body(1 << 24);
  net::Response r;
  r.headers.set("content-type", "application/json");
  if (request.path == "/context/injection") {
    std::string block;
    for (int i = 0; block.size() < 6000; ++i)
      block += "[src/module" + std::to_string(i % 37) + "/file" + std::to_string(i) + ".py] DEF handle_request_" +
               std::to_string(i) + " ACT returns parsed rows\\n";
    r.body = R"({"block_text":"PROJECT STATE\n)" + block +
             R"(","block_hash":"0123abcd","block_built_at":"2026-12-17T10:00:00Z","token_count":1200,)"
             R"("expiry_hint_s":3600,"raw_codebase_tokens":50000})";
  } else if (request.path == "/sessions") {
    r.body = R"({"watcher_session_id":"w-1"})";
  } else {
    r.body = "{}";
  }
  co_await writer.send(std::move(r));
}

bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child process (the proxy or nginx), stopped with SIGTERM at the end.
class Child {
 public:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Up to a minute: a proxy started under valgrind (a wrapper script given as
// the binary) takes many seconds to listen.
void wait_for_port(std::uint16_t port, const std::string& what) {
  for (int i = 0; i < 3000; ++i) {
    if (port_open(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(what + " did not start");
}

// The stat line of a process; empty once it is gone (any process of the
// machine may end between the walk of /proc and the read).
std::string stat_line(const std::string& pid) {
  try {
    std::ifstream in("/proc/" + pid + "/stat");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::exception&) {
    return {};
  }
}

// CPU seconds of a process so far (all its threads), in user space and in
// the kernel.
struct CpuTimes {
  double user = 0, system = 0;
  double total() const { return user + system; }
  CpuTimes& operator+=(const CpuTimes& other) {
    user += other.user;
    system += other.system;
    return *this;
  }
  CpuTimes operator-(const CpuTimes& other) const { return CpuTimes{user - other.user, system - other.system}; }
};

CpuTimes own_cpu_times(pid_t pid) {
  const std::string text = stat_line(std::to_string(pid));
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  CpuTimes ticks;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) ticks.user = std::stod(field);
    if (i == 15) ticks.system = std::stod(field);
  }
  const auto per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return CpuTimes{ticks.user / per_second, ticks.system / per_second};
}

// The parent of a process, from its stat line.
pid_t parent_of(const std::string& pid) {
  const std::string text = stat_line(pid);
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  long ppid = -1;
  fields >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

// CPU seconds of a process and its children (nginx's workers under its
// master process).
CpuTimes cpu_times(pid_t pid) {
  CpuTimes total = own_cpu_times(pid);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (parent_of(name) == pid) total += own_cpu_times(static_cast<pid_t>(std::stol(name)));
  }
  return total;
}

double cpu_seconds(pid_t pid) { return cpu_times(pid).total(); }

// One keep-alive connection: sends a request, notes the first byte of the
// answer, reads the whole answer (Content-Length or chunked).
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = benchsupport::connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("connect");
  }
  ~Connection() { ::close(fd_); }

  // Total and first-byte times in microseconds; nullopt on a failure.
  std::optional<std::pair<double, double>> exchange(const std::string& request) {
    const auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
    std::string got;
    std::optional<Clock::time_point> first;
    std::size_t head_end = std::string::npos;
    for (;;) {
      if (head_end == std::string::npos) head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = got.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head.compare(9, 3, "200") != 0) return std::nullopt;
        auto cl = head.find("content-length:");
        bool done = cl != std::string::npos
                        ? got.size() >= head_end + 4 + std::stoul(head.substr(cl + 15))
                        : got.find("\r\n0\r\n\r\n", head_end) != std::string::npos;
        if (done) {
          auto us = [&](Clock::time_point t) { return std::chrono::duration<double, std::micro>(t - start).count(); };
          return std::make_pair(us(Clock::now()), us(*first));
        }
      }
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      // The first byte of the answer's body: for a stream, its first event.
      got.append(buf, static_cast<std::size_t>(n));
      if (!first) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos && got.size() > end + 4) first = Clock::now();
      }
    }
  }

 private:
  int fd_;
};

std::string http_post(const std::string& path, const std::string& body, int client) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Authorization: Bearer sk-bench\r\nUser-Agent: bench-agent\r\nx-session-id: bench-" +
         std::to_string(client) + "\r\nx-project-id: bench\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string chat_request(std::size_t body_bytes, bool stream, int client) {
  std::string prompt = "Where is the entry point of this project? ";
  const std::string filler = "The loader reads each row and hands it on. ";
  std::string body;
  auto build = [&] {
    return std::string(R"({"model":"gpt-4o",)") + (stream ? R"("stream":true,)" : "") +
           R"("messages":[{"role":"system","content":"You are terse."},{"role":"user","content":")" + prompt + R"("}]})";
  };
  if (body_bytes > 4096) {
    // Grown in large steps: a character at a time would take long at 1 MB.
    while ((body = build()).size() + 64 * filler.size() < body_bytes)
      for (int i = 0; i < 64; ++i) prompt += filler;
  }
  while ((body = build()).size() < body_bytes) prompt += filler;
  return http_post("/v1/chat/completions", body, client);
}

// A Responses request of about 1 KB whose question is new with every
// request (`n`), in the client's one session.
std::string responses_request(bool stream, int client, std::size_t n) {
  std::string question = "Question " + std::to_string(n) + " of client " + std::to_string(client) +
                         ": where does the loader hand rows on? ";
  const std::string filler = "The loader reads each row and hands it on. ";
  std::string body;
  auto build = [&] {
    return std::string(R"({"model":"gpt-4o",)") + (stream ? R"("stream":true,)" : "") +
           R"("instructions":"You are terse.","input":[{"role":"user","content":[{"type":"input_text","text":")" +
           question + R"("}]}]})";
  };
  while ((body = build()).size() < 1024) question += filler;
  return http_post("/v1/responses", body, client);
}

// An agent's chat conversation of about `body_bytes`, as the agent sends it
// on every call: a fixed early part (the system prompt and the first user
// message, which holds what the agent read in at the start) and the turns
// since, each call adding the model's last answer and a new question. Agents
// send the whole history each time and compact it when it grows too long;
// so does this one, back to the early part and the latest question, when the
// body passes its window. The body so stays between 0.75 and 1.25 times its
// size (0.7 and 1.3 KB at 1 KB, where a compaction comes every three turns;
// every 64 turns at 100 KB, every 650 at 1 MB), and most calls are what an
// agent's usually are: the last call's body with two messages more.
class GrowingChat {
 public:
  GrowingChat(std::size_t body_bytes, bool stream, int client) : client_(client) {
    // A turn as agents' are at these sizes: a question of a line or two and
    // an answer of a paragraph; smaller at 1 KB, so that four fit.
    turn_bytes_ = std::clamp<std::size_t>(body_bytes / 8, 160, 800);
    window_ = std::max<std::size_t>(body_bytes / 2, 4 * turn_bytes_);
    const std::size_t head_bytes = body_bytes - window_ / 2;
    std::string task = "Client " + std::to_string(client) + " works on the loader. Here is what it read: ";
    const std::string filler = "The loader reads each row and hands it on. ";
    head_ = std::string(R"({"model":"gpt-4o",)") + (stream ? R"("stream":true,)" : "") +
            R"("messages":[{"role":"system","content":"You are terse."},{"role":"user","content":")";
    while (head_.size() + task.size() + 64 * filler.size() < head_bytes)
      for (int i = 0; i < 64; ++i) task += filler;
    while (head_.size() + task.size() + 3 < head_bytes) task += filler;
    head_ += task + "\"}";
  }

  // The body of the call that asks question `n`.
  std::string next(std::size_t n) {
    std::string question = "Question " + std::to_string(n) + " of client " + std::to_string(client_) +
                           ": where does step " + std::to_string(n) + " hand its rows on?";
    std::string turn = R"(,{"role":"user","content":")" + question + "\"}";
    if (tail_.size() + turn.size() + 2 > window_) tail_.clear();
    tail_ += turn;
    std::string body;
    body.reserve(head_.size() + tail_.size() + 2);
    body += head_;
    body += tail_;
    body += "]}";
    // The answer this call gets goes into the next call's history.
    std::string answer = "Step " + std::to_string(n) + " hands its rows to the writer, which batches them.";
    const std::string more = " It keeps the order of the rows and flushes at the end of each batch.";
    while (turn.size() + answer.size() + more.size() + 40 < turn_bytes_) answer += more;
    tail_ += R"(,{"role":"assistant","content":")" + answer + "\"}";
    return body;
  }

 private:
  int client_;
  std::size_t turn_bytes_ = 0, window_ = 0;
  std::string head_, tail_;
};

// What a case sends: the n-th request of a client.
struct Workload {
  std::string name;
  std::size_t body_bytes = 0;
  bool stream = false;
  int clients = 1;
  bool new_questions = false;  // the Responses road, a new question each time
  bool growing = false;        // a chat whose conversation grows by a turn each time

  std::string request(int client, std::size_t n) const {
    return new_questions ? responses_request(stream, client, n) : chat_request(body_bytes, stream, client);
  }
};

// What one turn of load measured; turns of a case add up.
// What a counted proxy did over a measured period, in all.
struct Counted {
  std::uint64_t copied_bytes = 0, copy_calls = 0, allocations = 0, heap_bytes = 0;
  std::uint64_t body_bytes = 0;       // the clients' request bodies
  std::uint64_t forwarded_bytes = 0;  // the bodies as the provider got them
};

// The counters a preloaded copy counter keeps in a file, mapped here.
class CopyCounter {
 public:
  explicit CopyCounter(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(qs_copy_counts)) != 0)
      throw std::runtime_error("cannot make " + file.string());
    void* page = ::mmap(nullptr, sizeof(qs_copy_counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (page == MAP_FAILED) throw std::runtime_error("cannot map " + file.string());
    counts_ = static_cast<qs_copy_counts*>(page);
  }
  ~CopyCounter() { ::munmap(counts_, sizeof(qs_copy_counts)); }
  CopyCounter(const CopyCounter&) = delete;
  CopyCounter& operator=(const CopyCounter&) = delete;

  bool claimed() const { return read(&counts_->owner) != 0; }
  Counted now() const {
    Counted c;
    c.copied_bytes = read(&counts_->copied_bytes);
    c.copy_calls = read(&counts_->copy_calls);
    c.allocations = read(&counts_->allocations);
    c.heap_bytes = read(&counts_->heap_bytes);
    c.forwarded_bytes = provider_body_bytes.load();
    return c;
  }

 private:
  static std::uint64_t read(const std::uint64_t* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }
  qs_copy_counts* counts_ = nullptr;
};

struct Samples {
  std::vector<double> latencies_us;  // total, or first byte for streams
  double elapsed_s = 0, cpu_s = 0;
  CpuTimes cpu;  // cpu_s, split
  std::size_t failures = 0;
  std::string syscalls;
  std::optional<Counted> counted;

  void add(Samples&& other) {
    latencies_us.insert(latencies_us.end(), other.latencies_us.begin(), other.latencies_us.end());
    elapsed_s += other.elapsed_s;
    cpu_s += other.cpu_s;
    cpu += other.cpu;
    failures += other.failures;
    if (!other.syscalls.empty()) syscalls = std::move(other.syscalls);
  }
};

struct Figures {
  double p50_us = 0, p95_us = 0, p99_us = 0;  // total, or first byte for streams
  double rps = 0;
  double cpu_ms_per_request = 0;
  double user_ms_per_request = 0, system_ms_per_request = 0;  // its two parts
  std::size_t failures = 0;
  std::string syscalls;  // per request, when counted
};

// System calls of a process over the measured period: strace -c -f attached
// before the clients start, detached (SIGTERM, which writes the summary)
// once they are done.
class SyscallCount {
 public:
  SyscallCount(pid_t pid, const fs::path& out)
      : out_(out),
        strace_(std::in_place, std::vector<std::string>{"strace", "-c", "-f", "-p", std::to_string(pid), "-o", out.string()},
                std::vector<std::string>{"PATH=/usr/bin:/bin"}, fs::path(out.string() + ".log")) {
    // Attaching to every thread takes a moment; calls before it are lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // "N per request (call n, call n, ...)" for the most frequent calls.
  std::string per_request(std::size_t requests) {
    strace_.reset();
    std::ifstream in(out_);
    std::string line;
    std::vector<std::pair<double, std::string>> calls;
    double total = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      // % time, seconds, usecs/call, calls, [errors,] name
      if (f.size() < 5 || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
      const double n = std::stod(f[3]);
      if (f.back() == "total") total = n;
      else calls.emplace_back(n, f.back());
    }
    if (requests == 0) return "-";
    std::sort(calls.rbegin(), calls.rend());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", total / static_cast<double>(requests));
    std::string text = std::string(buf) + " (";
    for (std::size_t i = 0; i < calls.size() && i < 8; ++i) {
      std::snprintf(buf, sizeof buf, "%s%s %.2f", i ? ", " : "", calls[i].second.c_str(),
                    calls[i].first / static_cast<double>(requests));
      text += buf;
    }
    return text + ")";
  }

 private:
  fs::path out_;
  std::optional<Child> strace_;
};

using bench::percentile;

// The body of a request as `http_post` wrote it.
std::size_t body_size(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? 0 : request.size() - end - 4;
}

Samples load(std::uint16_t port, std::optional<pid_t> measured, const Workload& work, std::chrono::milliseconds duration,
             const std::optional<fs::path>& strace_out = std::nullopt, const CopyCounter* counter = nullptr) {
  // Numbers questions across every turn and way, so that none is asked twice.
  static std::atomic<std::size_t> next_question{0};
  const int clients = work.clients;
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(clients));
  std::atomic<std::size_t> failures{0};
  std::atomic<std::uint64_t> body_bytes{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point until;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const bool fresh = work.new_questions || work.growing;
      const std::string same = fresh ? std::string() : work.request(c, 0);
      std::optional<GrowingChat> chat;
      if (work.growing) chat.emplace(work.body_bytes, work.stream, c);
      auto next = [&]() -> std::string {
        if (chat) return http_post("/v1/chat/completions", chat->next(next_question++), c);
        return work.new_questions ? work.request(c, next_question++) : same;
      };
      Connection conn(port);
      conn.exchange(next());  // warm-up: session, context cache, connections
      ++ready;
      while (!go.load()) std::this_thread::yield();
      auto& mine = samples[static_cast<std::size_t>(c)];
      while (Clock::now() < until) {
        const std::string request = next();
        auto r = conn.exchange(request);
        if (!r) {
          ++failures;
          return;
        }
        body_bytes += body_size(request);
        mine.push_back(work.stream ? r->second : r->first);
      }
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::optional<SyscallCount> syscalls;
  if (measured && strace_out) syscalls.emplace(*measured, *strace_out);
  const CpuTimes cpu0 = measured ? cpu_times(*measured) : CpuTimes{};
  const std::optional<Counted> counted0 = counter ? std::optional<Counted>(counter->now()) : std::nullopt;
  const auto start = Clock::now();
  until = start + duration;
  go = true;
  for (auto& t : threads) t.join();
  Samples out;
  out.elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (measured) out.cpu = cpu_times(*measured) - cpu0;
  out.cpu_s = out.cpu.total();
  out.failures = failures;
  if (counter) {
    const Counted end = counter->now();
    out.counted = Counted{end.copied_bytes - counted0->copied_bytes, end.copy_calls - counted0->copy_calls,
                          end.allocations - counted0->allocations, end.heap_bytes - counted0->heap_bytes,
                          body_bytes.load(), end.forwarded_bytes - counted0->forwarded_bytes};
  }
  for (auto& s : samples) out.latencies_us.insert(out.latencies_us.end(), s.begin(), s.end());
  if (syscalls) out.syscalls = syscalls->per_request(out.latencies_us.size());
  return out;
}

Figures summarise(Samples& s) {
  Figures f;
  f.failures = s.failures;
  const auto n = static_cast<double>(s.latencies_us.size());
  if (s.elapsed_s > 0) f.rps = n / s.elapsed_s;
  if (n > 0) {
    f.cpu_ms_per_request = s.cpu_s * 1000.0 / n;
    f.user_ms_per_request = s.cpu.user * 1000.0 / n;
    f.system_ms_per_request = s.cpu.system * 1000.0 / n;
  }
  f.p50_us = percentile(s.latencies_us, 0.50);
  f.p95_us = percentile(s.latencies_us, 0.95);
  f.p99_us = percentile(s.latencies_us, 0.99);
  f.syscalls = std::move(s.syscalls);
  return f;
}

// One worker in the foreground, or `workers` under a master process.
std::string nginx_conf(const fs::path& dir, std::uint16_t listen, std::uint16_t upstream, int workers) {
  // Workers started by root would run as nobody, whom the provider refuses.
  const std::string user = workers > 1 && ::geteuid() == 0 ? "user root;\n" : "";
  return user + "worker_processes " + std::to_string(workers) + ";\nmaster_process " + (workers > 1 ? "on" : "off") +
         ";\ndaemon off;\npid " + (dir / "nginx.pid").string() + ";\nerror_log " + (dir / "nginx.err").string() +
         " warn;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
         "  client_body_temp_path " + (dir / "body").string() + ";\n  proxy_temp_path " + (dir / "proxy").string() +
         ";\n  fastcgi_temp_path " + (dir / "fcgi").string() + ";\n  uwsgi_temp_path " + (dir / "uwsgi").string() +
         ";\n  scgi_temp_path " + (dir / "scgi").string() +
         ";\n  upstream provider { server 127.0.0.1:" + std::to_string(upstream) +
         "; keepalive 128; keepalive_requests 100000000; }\n  server {\n    listen 127.0.0.1:" +
         std::to_string(listen) + ";\n    keepalive_requests 100000000;\n    client_max_body_size 32m;\n    client_body_buffer_size 4m;\n    location / {\n"
         "      proxy_pass http://provider;\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
         "      proxy_buffering off;\n    }\n  }\n}\n";
}

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  dirs += ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':'))
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
  return std::nullopt;
}

std::string ms(double us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", us / 1000.0);
  return buf;
}

std::string ratio(double a, double b) {
  if (b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fx", a / b);
  return buf;
}

std::string size_name(std::size_t bytes) {
  return bytes == 1024 ? "1k" : bytes == 100 * 1024 ? "100k" : bytes == 1024 * 1024 ? "1m" : std::to_string(bytes);
}

std::string size_label(std::size_t bytes) {
  return bytes == 1024 ? "1 KB" : bytes == 100 * 1024 ? "100 KB" : bytes == 1024 * 1024 ? "1 MB" : std::to_string(bytes);
}

std::vector<Workload> workloads() {
  std::vector<Workload> out;
  for (bool stream : {false, true})
    for (std::size_t bytes : {std::size_t{1024}, std::size_t{100 * 1024}, std::size_t{1024 * 1024}})
      for (int clients : {1, 8, 64})
        out.push_back(Workload{size_name(bytes) + (stream ? "-stream-" : "-whole-") + std::to_string(clients), bytes,
                               stream, clients, false});
  for (bool stream : {false, true})
    for (std::size_t bytes : {std::size_t{1024}, std::size_t{100 * 1024}, std::size_t{1024 * 1024}})
      for (int clients : {1, 8, 64})
        out.push_back(Workload{size_name(bytes) + (stream ? "-grow-stream-" : "-grow-") + std::to_string(clients),
                               bytes, stream, clients, false, true});
  for (bool stream : {false, true})
    for (int clients : {1, 8})
      out.push_back(Workload{std::string("resp-new-") + (stream ? "stream-" : "whole-") + std::to_string(clients), 1024,
                             stream, clients, true});
  return out;
}

std::string label(const Workload& w) {
  if (w.new_questions) return std::string("Responses 1 KB new question") + (w.stream ? " stream (first byte)" : " whole");
  return size_label(w.body_bytes) + (w.growing ? " growing" : "") + (w.stream ? " stream (first byte)" : " whole");
}

// A proxy in the comparison: its port and the process whose CPU is counted.
struct Way {
  std::string name;
  std::uint16_t port;
  pid_t pid;
};

// One goal of the bench, judged on one case; `value` is null when the run
// cannot judge it (no nginx, or nginx added nothing to measure against).
struct Goal {
  std::string what;
  std::optional<double> value;
  double bound;
};

std::string kb(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f KB", bytes / 1024.0);
  return buf;
}

// The copies, allocations and heap bytes of a counted turn, per request.
std::string counted_line(const Counted& c, std::size_t requests) {
  const double n = static_cast<double>(std::max<std::size_t>(requests, 1));
  const double copied = static_cast<double>(c.copied_bytes) / n;
  const double forwarded = static_cast<double>(c.forwarded_bytes) / n;
  const double body = static_cast<double>(c.body_bytes) / n;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "  copies per request (counted proxy, floors): %s copied in %.0f calls = %.2fx the forwarded body of %s "
                "(client body %s, %s placed); %.0f allocations, %s of heap\n",
                kb(copied).c_str(), static_cast<double>(c.copy_calls) / n, forwarded > 0 ? copied / forwarded : 0.0,
                kb(forwarded).c_str(), kb(body).c_str(), kb(forwarded - body).c_str(),
                static_cast<double>(c.allocations) / n, kb(static_cast<double>(c.heap_bytes) / n).c_str());
  return buf;
}

void write_config(const fs::path& home, std::uint16_t core_port, std::uint16_t provider_port) {
  const auto config_dir = home / ".quillmere-orvo";
  fs::create_directories(config_dir);
  std::ofstream(config_dir / "harness.toml")
      << "[tessary]\ncore_url = \"http://127.0.0.1:" << core_port
      << "\"\napi_key = \"bench-core-key\"\n\n[provider.openai]\nupstream_url = \"http://127.0.0.1:" << provider_port
      << "\"\n";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  std::vector<std::string> positional, only;
  bool use_nginx = true, count_syscalls = false, count_copies = false;
  int rounds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--case" && i + 1 < argc) only.push_back(argv[++i]);
    else if (arg == "--no-nginx") use_nginx = false;
    else if (arg == "--strace") count_syscalls = true;
    else if (arg == "--counts") count_copies = true;
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else positional.push_back(arg);
  }
  const fs::path binary =
      positional.size() > 0 ? fs::path(positional[0]) : self.parent_path().parent_path() / "quillmere-scrivan";
  const auto per_case =
      std::chrono::milliseconds(positional.size() > 1 ? static_cast<int>(std::stod(positional[1]) * 1000) : 3000);
  auto chosen = [&](const std::string& name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  ::signal(SIGPIPE, SIG_IGN);

  char home_template[] = "/tmp/proxy-load-XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  engine::record_required_consent(true);

  testsupport::ServerThread provider(provider_answer, {.threads = 4});
  testsupport::ServerThread core(core_answer, {.threads = 2});
  write_config(home, core.port(), provider.port());

  const std::uint16_t proxy_port = testsupport::free_loopback_port();
  std::vector<std::string> proxy_env{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  // Allocator settings to try on the proxy alone.
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) proxy_env.push_back(std::string("GLIBC_TUNABLES=") + tunables);
  Child proxy({binary.string(), "start", "--port", std::to_string(proxy_port), "--detached"}, proxy_env,
              home / "proxy.log");
  wait_for_port(proxy_port, "the proxy");
  std::cerr << "proxy pid " << proxy.pid() << "\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_start = rss_kib(proxy.pid());

  // The counted proxy: a home of its own (two proxies cannot share one).
  std::optional<CopyCounter> counter;
  std::optional<Child> counted;
  std::uint16_t counted_port = 0;
  if (count_copies) {
    const fs::path library = self.parent_path() / "libqs_copy_counter.so";
    if (!fs::exists(library)) throw std::runtime_error("--counts needs " + library.string());
    const fs::path counted_home = home / "counted";
    write_config(counted_home, core.port(), provider.port());
    ::setenv("HOME", counted_home.c_str(), 1);
    engine::record_required_consent(true);
    ::setenv("HOME", home.c_str(), 1);
    counter.emplace(counted_home / "copy_counts");
    counted_port = testsupport::free_loopback_port();
    std::vector<std::string> env = proxy_env;
    env[0] = "HOME=" + counted_home.string();
    env.push_back("LD_PRELOAD=" + library.string());
    env.push_back(std::string(QS_COPY_COUNTS_ENV) + "=" + (counted_home / "copy_counts").string());
    const std::vector<std::string> argv{binary.string(), "start", "--port", std::to_string(counted_port), "--detached"};
    counted.emplace(argv, env, counted_home / "proxy.log");
    wait_for_port(counted_port, "the counted proxy");
    if (!counter->claimed()) throw std::runtime_error("the copy counter did not load into the counted proxy");
    std::cerr << "counted proxy pid " << counted->pid() << "\n";
  }

  std::vector<std::unique_ptr<Child>> nginx;
  std::vector<Way> refs;
  if (auto path = use_nginx ? on_path("nginx") : std::nullopt) {
    for (int workers : {1, 4}) {
      const std::uint16_t port = testsupport::free_loopback_port();
      const fs::path dir = home / ("nginx" + std::to_string(workers));
      fs::create_directories(dir);
      std::ofstream(dir / "nginx.conf") << nginx_conf(dir, port, provider.port(), workers);
      nginx.push_back(std::make_unique<Child>(
          std::vector<std::string>{*path, "-p", dir.string(), "-c", (dir / "nginx.conf").string()},
          std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir / "nginx.log"));
      wait_for_port(port, "nginx");
      refs.push_back(Way{workers == 1 ? "nginx" : "nginx x4", port, nginx.back()->pid()});
      std::cerr << refs.back().name << " pid " << nginx.back()->pid() << "\n";
    }
  } else if (use_nginx) {
    std::cout << "nginx is not on PATH: no reference figures\n";
  }

  std::cout << "case | clients | direct p50/p95/p99 ms | proxy adds p50/p95/p99 ms | proxy req/s | proxy CPU ms/req";
  for (const auto& ref : refs)
    std::cout << " | " << ref.name << " adds p50/p95/p99 ms | " << ref.name << " req/s | " << ref.name
              << " CPU ms/req | ratio to " << ref.name << " p50 / p99 / CPU";
  std::cout << "\n";
  // CPU per request of each case, for the growth with the body size.
  std::map<std::string, std::vector<double>> cpu_of;
  std::vector<Goal> goals;
  for (const Workload& work : workloads()) {
    const std::string& name = work.name;
    if (!chosen(name)) continue;
    std::optional<fs::path> strace_proxy;
    std::vector<std::optional<fs::path>> strace_refs(refs.size());
    if (count_syscalls) {
      strace_proxy = home / (name + ".proxy.strace");
      for (std::size_t i = 0; i < refs.size(); ++i) strace_refs[i] = home / (name + ".ref" + std::to_string(i) + ".strace");
    }
    Samples direct_samples, via_samples;
    std::vector<Samples> ref_samples(refs.size());
    const int turns = rounds > 0 ? rounds : count_syscalls ? 1 : 4;
    const auto turn = per_case / turns;
    for (int r = 0; r < turns; ++r) {
      direct_samples.add(load(provider.port(), std::nullopt, work, turn));
      via_samples.add(load(proxy_port, proxy.pid(), work, turn, strace_proxy));
      for (std::size_t i = 0; i < refs.size(); ++i)
        ref_samples[i].add(load(refs[i].port, refs[i].pid, work, turn, strace_refs[i]));
    }
    const Figures direct = summarise(direct_samples);
    const Figures via = summarise(via_samples);
    auto added = [&](const Figures& f) {
      return ms(f.p50_us - direct.p50_us) + "/" + ms(f.p95_us - direct.p95_us) + "/" + ms(f.p99_us - direct.p99_us);
    };
    std::cout << label(work) << " | " << work.clients << " | " << ms(direct.p50_us) << "/" << ms(direct.p95_us) << "/"
              << ms(direct.p99_us) << " | " << added(via) << " | " << static_cast<long>(via.rps) << " | "
              << via.cpu_ms_per_request;
    std::vector<double>& cpus = cpu_of[name];
    cpus.push_back(via.cpu_ms_per_request);
    std::vector<std::string> ref_syscalls;
    // Where each way's CPU per request went: user space, then the kernel.
    auto split = [](const Figures& f) {
      std::ostringstream out;
      out << std::fixed << std::setprecision(4) << f.user_ms_per_request << " / " << f.system_ms_per_request;
      return out.str();
    };
    std::string cpu_split = "  CPU per request in user space / in the kernel, ms: proxy " + split(via);
    std::size_t failures = via.failures + direct.failures;
    // The goals' figures against nginx with one worker (the first way).
    std::optional<double> cpu_ratio, added_ratio;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const Figures ref = summarise(ref_samples[i]);
      const double via_p50 = via.p50_us - direct.p50_us, via_p99 = via.p99_us - direct.p99_us;
      const double ref_p50 = ref.p50_us - direct.p50_us, ref_p99 = ref.p99_us - direct.p99_us;
      if (i == 0 && ref.cpu_ms_per_request > 0) cpu_ratio = via.cpu_ms_per_request / ref.cpu_ms_per_request;
      if (i == 0 && ref_p50 > 0) added_ratio = via_p50 / ref_p50;
      std::cout << " | " << added(ref) << " | " << static_cast<long>(ref.rps) << " | " << ref.cpu_ms_per_request << " | "
                << ratio(via_p50, ref_p50) << " / " << ratio(via_p99, ref_p99) << " / "
                << ratio(via.cpu_ms_per_request, ref.cpu_ms_per_request);
      cpus.push_back(ref.cpu_ms_per_request);
      ref_syscalls.push_back(ref.syscalls);
      cpu_split += ", " + refs[i].name + " " + split(ref);
      failures += ref.failures;
    }
    if (failures) std::cout << " (failures: " << failures << ")";
    std::cout << std::endl;
    std::cout << cpu_split << "\n";
    const bool whole_1k = work.body_bytes == 1024 && !work.stream && !work.growing && !work.new_questions;
    if (work.growing) goals.push_back(Goal{name + ": CPU per request to nginx's", cpu_ratio, 3.0});
    if (whole_1k && work.clients == 1)
      goals.push_back(Goal{name + ": what the proxy adds to p50 to what nginx adds", added_ratio, 1.5});
    if (whole_1k && work.clients == 64) goals.push_back(Goal{name + ": CPU per request to nginx's", cpu_ratio, 2.5});
    if (counter) {
      Samples counted_samples = load(counted_port, std::nullopt, work, turn, std::nullopt, &*counter);
      const Counted& c = *counted_samples.counted;
      const std::size_t requests = counted_samples.latencies_us.size();
      std::cout << counted_line(c, requests);
      std::optional<double> copied_ratio;
      if (c.forwarded_bytes > 0 && requests > 0)
        copied_ratio = static_cast<double>(c.copied_bytes) / static_cast<double>(c.forwarded_bytes);
      if (work.growing)
        goals.push_back(
            Goal{name + ": bytes copied to the body as forwarded (the client's and the placed block)", copied_ratio, 1.5});
    }
    if (count_syscalls) {
      std::cout << "  system calls per request: proxy " << via.syscalls << "\n";
      for (std::size_t i = 0; i < refs.size(); ++i)
        std::cout << "  system calls per request: " << refs[i].name << " " << ref_syscalls[i] << "\n";
    }
  }
  // cpu ~ bytes^b between 100 KB and 1 MB, for the proxy and each nginx.
  for (const auto& [name, big] : cpu_of) {
    if (name.rfind("1m-", 0) != 0) continue;
    const auto small = cpu_of.find("100k-" + name.substr(3));
    if (small == cpu_of.end()) continue;
    std::cout << "growth 100 KB -> 1 MB, " << name.substr(3) << ": exponent";
    const char* who[] = {"proxy", "nginx", "nginx x4"};
    for (std::size_t i = 0; i < big.size() && i < small->second.size() && i < 3; ++i) {
      char buf[64];
      const double b = small->second[i] > 0 && big[i] > 0 ? std::log(big[i] / small->second[i]) / std::log(10.24) : 0;
      std::snprintf(buf, sizeof buf, " %s %.2f", who[i], b);
      std::cout << buf;
    }
    std::cout << "\n";
  }

  // Idle: the resident size once the load is over, and the CPU the proxy
  // uses over two quiet seconds (no thread may spin).
  const long rss_loaded = rss_kib(proxy.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle0 = cpu_seconds(proxy.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_cpu_ms = (cpu_seconds(proxy.pid()) - idle0) * 1000.0;
  std::cout << "proxy RSS at start " << rss_start / 1024.0 << " MiB, right after the load " << rss_loaded / 1024.0
            << " MiB, after 2.5 idle seconds " << rss_kib(proxy.pid()) / 1024.0 << " MiB; CPU over 2 idle seconds "
            << idle_cpu_ms << " ms\n";
  std::size_t past = 0, judged = 0;
  for (const Goal& g : goals) {
    char buf[64];
    if (g.value) std::snprintf(buf, sizeof buf, "%.2fx (goal <= %.1fx)", *g.value, g.bound);
    else std::snprintf(buf, sizeof buf, "not judged in this run (goal <= %.1fx)", g.bound);
    const bool over = g.value && *g.value > g.bound;
    judged += g.value ? 1 : 0;
    past += over ? 1 : 0;
    std::cout << "goal: " << g.what << " " << buf << (over ? "  PAST" : g.value ? "  met" : "") << "\n";
  }
  std::cout << "goals: " << past << " of " << judged << " judged past\n";
  counted.reset();
  nginx.clear();
  std::error_code ec;
  fs::remove_all(home, ec);
  return past > 0 ? 1 : 0;
}
