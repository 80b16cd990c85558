/*
 * Runs the setup journey on a detached worker thread and shows its progress in a window owned by
 * another thread. The worker never touches the view: its output, questions, links and exit code
 * travel as events through a shared queue, which the window's tick handler empties. Answers go the
 * other way through a `PromptRequest`, on which the worker blocks. The queue and the done flag are
 * held by shared pointers in both threads, so the worker can outlive the window object.
 */
#include "programs/setup/wizard_window.hpp"

#include <exception>
#include <iostream>
#include <thread>

#include "common/pytext.hpp"
#include "programs/setup/browser.hpp"
#include "programs/setup/journey.hpp"

namespace programs::setup {

namespace desktop = engine::desktop;

// The flag is set under the same lock that `wait` checks it with, so an answer given before the
// worker starts waiting is not lost.
void PromptRequest::submit(std::string answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
  set_ = true;
  ready_.notify_all();
}

std::string PromptRequest::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and an answer that is already there.
  ready_.wait(lock, [this] { return set_; });
  return answer_;
}

void WizardEventQueue::put(WizardEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// Returns at once when the queue is empty, so the window's thread is never held up waiting for the
// journey.
std::optional<WizardEvent> WizardEventQueue::take() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  WizardEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::streamsize QueueWriter::write(std::string_view text) {
  if (!text.empty()) events_->put({"output", std::string(text)});
  // The full size is reported even for empty text: a smaller count would make the output stream
  // set its bad bit and drop later output.
  return static_cast<std::streamsize>(text.size());
}

// No put area is set up, so characters written singly arrive here, each becoming its own event.
QueueWriter::int_type QueueWriter::overflow(int_type c) {
  // End-of-file means there is no character to write; any value other than end-of-file reports
  // success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  write({&ch, 1});
  return c;
}

desktop::SetupWindowSpec wizard_window_spec() {
  desktop::SetupWindowSpec spec;
  spec.title = WINDOW_TITLE;
  spec.heading = "Quillmere Scrivan setup";
  spec.intro = "Complete each visible step. Setup stops safely if a required dependency fails.";
  spec.prompt = WINDOW_PREPARING;
  spec.link_group_title = "Browser link recovery";
  spec.link_status = "When setup opens a web page, recovery controls will appear here.";
  spec.open_caption = "Open page again";
  spec.copy_caption = "Copy link";
  spec.button_caption = "Continue";
  return spec;
}

namespace {

/// Standard output and standard error into `writer` for the life of the
/// guard (process-wide), restored however the journey ends.
class StreamRedirect {
 public:
  // `rdbuf` with an argument installs the new buffer and returns the old one, which is kept for
  // the destructor.
  explicit StreamRedirect(std::streambuf* writer)
      : out_(std::cout.rdbuf(writer)), err_(std::cerr.rdbuf(writer)) {}
  ~StreamRedirect() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }

 private:
  std::streambuf* out_;
  std::streambuf* err_;
};

// The references point at the thread's own copies of the arguments, not at members of the window.
void worker(const std::shared_ptr<WizardEventQueue>& events, const std::shared_ptr<std::atomic<bool>>& done,
            const WizardRun& run, const RuntimeStarter& runtime_starter) {
  const Prompt prompt = [events](const std::string& message) {
    // Shared ownership keeps the request alive for whichever side finishes with it last.
    auto request = std::make_shared<PromptRequest>(message);
    events->put({"prompt", request});
    return request->wait();
  };
  const OpenBrowser open_browser = [events](const std::string& url) {
    if (!is_supported_browser_url(url)) return false;
    // Each accepted address is queued twice: first without an outcome, so the link controls work
    // while the browser starts, then with the result.
    events->put({"external-url", ExternalUrl{url, std::nullopt}});
    const bool opened = open_system_browser(url);
    events->put({"external-url", ExternalUrl{url, opened}});
    return opened;
  };
  // Stays 1 when the journey throws, so an exception is shown as a stopped setup.
  int code = 1;
  std::optional<std::string> failure;
  // An instruction with no page to open goes to the link-recovery group.
  set_instruction_sink([events](const std::string& text) { events->put({"instruction", text}); });
  // Clears the process-wide sink when the worker leaves, whichever way that happens.
  struct SinkReset {
    ~SinkReset() { set_instruction_sink({}); }
  } sink_reset;
  {
    // Declared before the redirect so that it is destroyed after it: the standard streams must
    // have their old buffers back before this one goes away.
    QueueWriter writer(events);
    try {
      StreamRedirect redirect(&writer);
      code = run(prompt, open_browser, runtime_starter);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  }
  // The redirect has ended by now, so the failure text is queued directly. The queue keeps order,
  // which puts it in the log before "complete" changes the prompt.
  if (failure) events->put({"output", "\nSetup failed unexpectedly: " + *failure + "\n"});
  events->put({"complete", code});
  *done = true;
}

WizardRun default_run() {
  return [](const Prompt& prompt, const OpenBrowser& open_browser, const RuntimeStarter& runtime_starter) {
    WizardOptions options;
    options.prompt = prompt;
    options.open_browser = open_browser;
    options.runtime_starter = runtime_starter;
    return run_wizard(options);
  };
}

}  // namespace

WizardWindow::WizardWindow(desktop::Desktop& desk, WizardRun run, RuntimeStarter runtime_starter) {
  desktop::SetupWindowEvents handlers;
  handlers.tick = [this] { drain_events(); };
  handlers.submit = [this] { submit(); };
  handlers.close = [this] { close(); };
  handlers.reopen = [this] { reopen_external_url(); };
  handlers.copy = [this] { copy_external_url(); };
  // The view has to exist before the worker starts and the first events are drained. The handlers
  // capture `this`, so the window object must stay at its address while they can be called.
  view_ = desk.create_setup_window(wizard_window_spec(), std::move(handlers));
  if (!run) run = default_run();
  std::thread(worker, events_, journey_done_, std::move(run), std::move(runtime_starter)).detach();
}

void WizardWindow::append(const std::string& text) { view_->append_log(text); }

void WizardWindow::drain_events() {
  while (auto event = events_->take()) {
    // Checked for each event, because handling an earlier one may have let the window be closed.
    if (view_->destroyed()) return;  // a close handled in this pass
    if (event->kind == "output") {
      // Here and below, an event whose value doesn't have the type its kind calls for is ignored.
      if (const auto* text = std::get_if<std::string>(&event->value)) append(*text);
    } else if (event->kind == "prompt") {
      activate_prompt(event->value);
    } else if (event->kind == "external-url") {
      activate_external_url(event->value);
    } else if (event->kind == "instruction") {
      if (const auto* text = std::get_if<std::string>(&event->value)) view_->set_link_status(*text);
    } else if (event->kind == "complete") {
      if (const auto* code = std::get_if<int>(&event->value)) complete(*code);
    }
  }
}

void WizardWindow::activate_prompt(const WizardEventValue& value) {
  const auto* request = std::get_if<std::shared_ptr<PromptRequest>>(&value);
  if (!request || !*request) return;
  active_prompt_ = *request;
  std::string shown(common::strip(active_prompt_->message));
  // A question of nothing but whitespace would leave the label blank.
  if (shown.empty()) shown = "Your choice";
  view_->set_prompt(shown);
  // The second flag is set when the question mentions "api key" in any letter case: "Paste your
  // API key:" sets it, "Choice:" doesn't.
  view_->set_entry(true, common::lower(shown).find("api key") != std::string::npos);
  view_->set_button("Continue", true);
  view_->clear_entry();
  view_->focus_entry();
}

void WizardWindow::submit() {
  // With no open question the press is ignored until `complete` has run; after that it closes the
  // window.
  if (!active_prompt_) {
    if (view_->destroyed()) return;
    // Only the finished window's "Close" does anything here.
    if (completed_) view_->destroy();
    return;
  }
  const std::string answer = view_->entry_text();
  view_->clear_entry();
  view_->set_entry(false, false);
  view_->set_button("Continue", false);
  view_->set_prompt(WINDOW_WORKING);
  // The request is taken out of the member before it is answered, so a second press finds no open
  // question and can't answer twice.
  auto request = std::move(active_prompt_);
  active_prompt_.reset();
  request->submit(answer);
}

void WizardWindow::activate_external_url(const WizardEventValue& value) {
  const auto* handoff = std::get_if<ExternalUrl>(&value);
  if (!handoff || !is_supported_browser_url(handoff->first)) return;
  // Kept from the first of the two events on, so reopening and copying work before the browser's
  // outcome is known.
  external_url_ = handoff->first;
  view_->enable_link_buttons();
  if (!handoff->second)
    view_->set_link_status("Opening the page in your browser. If it does not appear, use Open page again or Copy link.");
  else if (*handoff->second)
    view_->set_link_status(
        "The page was requested in your browser. If it is not visible, select Open page again or Copy link.");
  else
    view_->set_link_status("The browser did not open. Select Open page again or Copy link.");
}

void WizardWindow::reopen_external_url() {
  if (external_url_.empty()) return;
  if (open_system_browser(external_url_))
    view_->set_link_status(
        "The page was requested again. Complete it in your browser, then return to this window.");
  else
    view_->set_link_status("The browser still did not open. Select Copy link and paste it into a browser.");
}

void WizardWindow::copy_external_url() {
  if (external_url_.empty()) return;
  // A clipboard that throws and one that returns false end in the same message.
  bool copied = false;
  try {
    copied = view_->copy_to_clipboard(external_url_);
  } catch (const std::exception&) {
    copied = false;
  }
  if (!copied)
    view_->set_link_status("Copying the link failed. Select Open page again instead.");
  else
    view_->set_link_status("The link was copied. Paste it into any browser on this computer.");
}

void WizardWindow::complete(int code) {
  result_ = code;
  completed_ = true;
  view_->set_prompt(code == 0 ? WINDOW_DONE : WINDOW_STOPPED);
  view_->set_entry(false, false);
  view_->set_button("Close", true);
}

void WizardWindow::close() {
  if (active_prompt_) {
    auto request = std::move(active_prompt_);
    active_prompt_.reset();
    // Frees the worker blocked on this question. In the system check, for example, "s" takes the
    // final branch and skips local AI.
    request->submit("s");
  }
  view_->destroy();
}

}  // namespace programs::setup
