// The setup window's logic, apart from the toolkit: the first-run journey
// runs on a worker thread and reaches the window only through an event
// queue ("output", "prompt", "external-url", "instruction", "complete") that
// the window drains every 50 ms on its own thread. Standard output and standard error
// go to the log while the journey runs; each question blocks the journey
// until it is answered; closing the window answers "s".
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>
#include <variant>

#include "programs/setup/framework.hpp"
#include "engine/desktop/facility.hpp"

namespace programs::setup {

/// One question of the journey: the worker waits on it until `submit`.
class PromptRequest {
 public:
  explicit PromptRequest(std::string message) : message(std::move(message)) {}
  const std::string message;
  /// Stores the answer, then releases the waiting worker.
  void submit(std::string answer);
  /// Blocks until `submit`, then returns the answer.
  std::string wait();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool set_ = false;
  std::string answer_;
};

/// A hand-off: the address, and whether the browser opened (none before
/// the attempt).
using ExternalUrl = std::pair<std::string, std::optional<bool>>;
using WizardEventValue = std::variant<std::monostate, std::string, std::shared_ptr<PromptRequest>, ExternalUrl, int>;
struct WizardEvent {
  std::string kind;
  WizardEventValue value;
};

/// First in, first out; any thread may put, one thread takes.
class WizardEventQueue {
 public:
  void put(WizardEvent event);
  std::optional<WizardEvent> take();

 private:
  std::mutex mutex_;
  std::deque<WizardEvent> events_;
};

/// An unbuffered output stream buffer: every non-empty write becomes one
/// "output" event, as it was written.
class QueueWriter final : public std::streambuf {
 public:
  explicit QueueWriter(std::shared_ptr<WizardEventQueue> events) : events_(std::move(events)) {}
  /// Queues `text` when not empty; the number of characters taken.
  std::streamsize write(std::string_view text);

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override { return write({s, static_cast<std::size_t>(n)}); }
  int_type overflow(int_type c) override;
  int sync() override { return 0; }

 private:
  std::shared_ptr<WizardEventQueue> events_;
};

/// The journey run inside the window: the three callbacks in, its code out.
using WizardRun = std::function<int(const Prompt&, const OpenBrowser&, const RuntimeStarter&)>;

inline constexpr const char* WINDOW_TITLE = "Quillmere Scrivan — First-run setup";
inline constexpr const char* WINDOW_PREPARING = "Preparing setup…";
inline constexpr const char* WINDOW_WORKING = "Working…";
inline constexpr const char* WINDOW_DONE = "Setup completed successfully.";
inline constexpr const char* WINDOW_STOPPED = "Setup stopped safely. Review the message above, then close and retry.";

/// The window's texts (title, heading, captions, first status lines).
engine::desktop::SetupWindowSpec wizard_window_spec();

/// The window and its journey. Built on the window's thread; starts the
/// worker (detached: it never keeps the process alive).
class WizardWindow {
 public:
  WizardWindow(engine::desktop::Desktop& desktop, WizardRun run, RuntimeStarter runtime_starter);
  WizardWindow(const WizardWindow&) = delete;
  WizardWindow& operator=(const WizardWindow&) = delete;

  engine::desktop::SetupWindow& view() { return *view_; }
  /// 1 until the journey's completion was shown, then its code.
  int result() const { return result_; }
  /// True until the journey's worker has returned. After a close it goes
  /// on to the journey's next question (where it waits for good) or its end.
  bool journey_running() const { return !*journey_done_; }

  // The window's handlers (its thread).
  void drain_events();
  void submit();
  void reopen_external_url();
  void copy_external_url();
  void close();

 private:
  void append(const std::string& text);
  void activate_prompt(const WizardEventValue& value);
  void activate_external_url(const WizardEventValue& value);
  void complete(int code);

  std::shared_ptr<WizardEventQueue> events_ = std::make_shared<WizardEventQueue>();
  std::shared_ptr<std::atomic<bool>> journey_done_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<engine::desktop::SetupWindow> view_;
  std::shared_ptr<PromptRequest> active_prompt_;
  std::string external_url_;
  int result_ = 1;
  bool completed_ = false;  // the button reads "Close"
};

}  // namespace programs::setup
