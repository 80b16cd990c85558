/*
 * Keeps a logger's formatted output in memory so that a test can search it or wait for it.
 * LogCapture hangs a CollectingSink on the logger and later removes it; its queries go through the
 * sink, whose inherited mutex_ guards the text against threads that are logging. Each record wakes
 * the waiters, which then count again over the whole text.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/logging.hpp"

namespace testsupport {

namespace {

int occurrences(std::string_view text, std::string_view needle) {
  // An empty needle counts as absent, so waiting for one runs into the timeout.
  if (needle.empty()) return 0;
  int n = 0;
  // Stepping by one character counts overlaps: "aa" occurs twice in "aaa".
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

// Stays outside the unnamed namespace because the header declares it for LogCapture's pointer.
class CollectingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool wait_for(std::string_view needle, int times, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] { return occurrences(text_, needle) >= times; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
    grew_.notify_all();  // called with mutex_ held by base_sink::log
  }
  void flush_() override {}

 private:
  std::string text_;
  std::condition_variable grew_;
};

LogCapture::LogCapture(const std::string& logger_name, const std::string& pattern)
    : logger_(common::named_logger(logger_name)),
      sink_(std::make_shared<CollectingSink>()),
      previous_level_(logger_->level()) {
  // Set before the sink is attached, so that the first record already has this format.
  sink_->set_pattern(pattern);
  logger_->sinks().push_back(sink_);
  logger_->set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger_->set_level(previous_level_);
}

std::string LogCapture::text() const { return sink_->text(); }

bool LogCapture::wait_for(std::string_view needle, int times, std::chrono::milliseconds timeout) const {
  return sink_->wait_for(needle, times, timeout);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  const std::string all = text();
  std::size_t start = 0;
  for (auto end = all.find('\n'); end != std::string::npos; end = all.find('\n', start)) {
    std::string line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  // Keeps an unfinished last line; "a\n\nb" gives "a", "" and "b", while a final break adds no
  // empty line.
  if (start < all.size()) out.push_back(all.substr(start));
  return out;
}

int LogCapture::count(std::string_view needle) const { return occurrences(text(), needle); }

}  // namespace testsupport
