/*
 * Brings local AI to a usable state in three steps: reach or start an Ollama server, get a coding
 * model that answers a tiny chat, and get an embedding model that returns a vector. The steps
 * share a WizardContext: the first sets ollama_reachable, the second needs it and sets
 * model_installed, and the third needs both, so their order is fixed. A model is accepted only
 * after its probe succeeds, whether it was found or just downloaded. Two switches shape the
 * dialogue: one selects neutral wording that hides product and model names, the other decides
 * whether downloads are offered at all.
 */
#include "programs/setup/local_ai_steps.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "common/pytext.hpp"
#include "programs/process/process.hpp"
#include "engine/local_ai.hpp"
#include "engine/memory/base/llm/ollama_client.hpp"
#include "engine/memory/config.hpp"
#include "core/pricing/embedding_model_status.hpp"
#include "core/pricing/ollama_health.hpp"
#include "core/storage/ollama_embed.hpp"
#include "engine/errors.hpp"

namespace programs::setup {

namespace pricing = core::pricing;

namespace {

// No code compares an answer with "s": in each menu that shows this line, an answer that matches
// no other option stops the step. A new option therefore needs its own comparison.
constexpr const char* kStop = "[s] Stop setup for now (the steps after this one are not done)";

// One decimal, padded on the left to `width`: fixed1(12.34, 6) gives "  12.3". The padding keeps
// the redrawn progress line from shifting.
std::string fixed1(double value, int width = 0) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%*.1f", width, value);
  return buffer;
}

// Builds every health check in this part from the same base address as the pull and the probes, so
// they all speak to one server. Without a model, the callers look only at whether the server can
// be reached.
pricing::OllamaHealth check(std::optional<std::string> model = std::nullopt, double timeout = pricing::DEFAULT_TIMEOUT_SECONDS) {
  pricing::OllamaCheckOptions options;
  options.ollama_url = ollama_base_url();
  options.configured_model = std::move(model);
  options.timeout = timeout;
  return pricing::check_ollama_sync(options);
}

std::string join_first(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < count; ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// Searches PATH from left to right and returns the first match, as a shell would. It gives nullopt
// when PATH is unset or when the last entry has been tried.
std::optional<std::string> which(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry stands for the current directory: "/usr/bin::/bin" is searched as /usr/bin,
    // then ".", then /bin.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // A directory can carry the execute bit too, hence the regular-file test. The error_code form
    // makes an unreadable entry count as no match instead of throwing.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string ollama_base_url() { return core::storage::local_model_server_url(); }

// --- runtime step ----------------------------------------------------------

std::vector<std::pair<std::vector<std::string>, std::string>> _installed_ollama_launch_commands() {
  std::vector<std::pair<std::vector<std::string>, std::string>> commands;
  if (auto found = which("ollama")) {
    std::error_code ec;
    // Symbolic links are resolved first, so both the program path and the directory handed on
    // belong to the real binary. If that fails the list stays empty and nothing is started.
    auto resolved = std::filesystem::canonical(*found, ec);
    if (!ec) commands.push_back({{resolved.string(), "serve"}, resolved.parent_path().string()});
  }
  return commands;
}

// True means only that a process was spawned, not that it answers; the caller has to poll or check
// again. The first command that spawns ends the loop.
bool _try_start_installed_ollama() {
  for (const auto& [argv, directory] : _installed_ollama_launch_commands()) {
    try {
      // The program is passed apart from its arguments, so {"/usr/local/bin/ollama", "serve"}
      // leaves just "serve" in the argument list.
      process::spawn_detached(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), directory);
      return true;
    } catch (const std::exception&) {
      // Logged nowhere in particular: the next command is tried.
    }
  }
  return false;
}

// Asks again and again until the server answers or the time is up. The deadline is tested only
// between rounds, so the wait can run over by one check and one pause.
bool _poll_until_ollama_ready(double timeout_s, double interval_s) {
  std::cout << "      Waiting for Ollama to start" << std::flush;
  const auto deadline = std::chrono::system_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::system_clock::now() < deadline) {
    // The short timeout keeps one hanging check from using up the wait. Any status but UNREACHABLE
    // will do, since a server without models is still a running server.
    if (check(std::nullopt, 1.5).status != pricing::OllamaStatus::UNREACHABLE) {
      std::cout << " ready!" << std::endl;
      return true;
    }
    std::cout << "." << std::flush;
    std::this_thread::sleep_for(std::chrono::duration<double>(interval_s));
  }
  std::cout << " timed out." << std::endl;
  return false;
}

StepResult wizard_ollama_setup(WizardContext& ctx, const Prompt& prompt, const OpenBrowser& open_browser,
                               const RuntimePoll& poll) {
  const bool S = _store_prerequisite_only();
  const std::string name = _runtime_step_name();
  print_step_header(2, S ? "Local AI service" : "Ollama runtime");
  // Leaves ollama_reachable untouched, so the model step skips as well and the journey stops at
  // its gate.
  if (ctx.skip_local_ai) return {name, "skipped", "user opted out at system check"};
  pricing::OllamaHealth health;
  try {
    health = check();
  } catch (const std::exception& e) {
    return {name, "failed", S ? "local AI availability check failed" : std::string("reachability probe raised: ") + e.what()};
  }
  // The check named no model, so what matters here is only that something answered.
  if (health.status != pricing::OllamaStatus::UNREACHABLE) {
    ctx.ollama_reachable = true;
    say(S ? "A compatible local AI service is available." : "Ollama is already reachable on " + ollama_base_url() + ".");
    // The summary is read after the model step: the runtime's model state
    // seen here (no model yet, another model) is that step's to report.
    return {name, "ok", S ? "compatible local AI service available" : "Ollama answers at " + ollama_base_url()};
  }
  // An installation that spawns but does not answer in time falls through to the menu below, just
  // like a missing one.
  if (_try_start_installed_ollama()) {
    say(S ? "Found an existing compatible local AI service; starting it now."
          : "Found an existing Ollama installation; starting it now.");
    if (_poll_until_ollama_ready(poll.timeout_s, poll.interval_s)) {
      ctx.ollama_reachable = true;
      return {name, "ok",
              S ? "existing local AI service started and is available"
                : "existing Ollama installation started and is reachable"};
    }
  }
  say(S ? "A compatible local AI service is not currently available."
        : "Required local AI runtime (Ollama) was not detected.");
  const bool A = _setup_acquisition_allowed();
  if (A) {
    say("Setup goes past this step only with Ollama; the core and the proxy run without it.");
    say("Options:");
    option("[1] Open the official Ollama download page");
    option("[2] Re-check after Ollama is available");
  } else {
    say("Quillmere Scrivan cannot activate local AI features on this device yet.");
    say("You can re-check availability or stop setup without changing the device.");
    say("Options:");
    option("[1] Re-check local AI availability");
  }
  option(kStop);
  // Starts an installed runtime once more before checking, because the user may have installed it
  // while the menu was open. It makes one check without waiting, so a server that is still
  // starting up can be reported as unavailable. It does not set skip_local_ai, so the model step
  // then explains that the runtime is missing.
  auto recheck = [&]() -> StepResult {
    _try_start_installed_ollama();
    try {
      health = check();
    } catch (const std::exception& e) {
      return {name, "failed", S ? "local AI availability re-check failed" : std::string("re-check raised: ") + e.what()};
    }
    if (health.status != pricing::OllamaStatus::UNREACHABLE) {
      ctx.ollama_reachable = true;
      return {name, "ok",
              S ? "compatible local AI service available" : "Ollama answers at " + ollama_base_url() + " (re-checked)"};
    }
    say(S ? "A compatible local AI service is still unavailable: setup stops after this step."
          : "Ollama is still unavailable: setup stops after this step (run `quillmere-scrivan init` again once "
            "`ollama serve` runs).");
    return {name, "skipped",
            S ? "local AI service still unavailable after re-check" : "ollama still unreachable after re-check"};
  };
  std::string answer = ask(prompt, "      Choice: ");
  // Choice "1" opens the page only when downloads are allowed; otherwise "1" means the re-check
  // and is handled further down.
  if (A && answer == "1") {
    // The page, or how to install the runtime when no page address is
    // configured; then the user installs it and re-checks from here.
    const char* raw = std::getenv("QUILLMERE_OLLAMA_SETUP_URL");
    // getenv gives null for an unset variable, and a string must not be built from null. Blank
    // text counts as unset.
    const std::string url(common::strip(raw ? raw : ""));
    if (url.empty()) {
      show_instruction(OLLAMA_INSTALL_INSTRUCTION);
    } else {
      bool opened = false;
      try {
        // A refusal and an exception end alike: the address is printed for the user to open by
        // hand.
        opened = open_browser(url);
      } catch (const std::exception&) {
        opened = false;
      }
      say(opened ? "The Ollama download page was opened in your browser: " + url
                 : "The browser did not open. Open this page yourself: " + url);
    }
    say("Options:");
    option("[2] Re-check after Ollama is installed and running");
    option(kStop);
    // Replaces the first answer, so the comparison below serves both menus. A second "1" here does
    // not open the page again but stops the step.
    answer = ask(prompt, "      Choice: ");
  }
  // The re-check has a different number in each menu: "2" when downloads are offered, "1" when
  // they are not.
  if (answer == (A ? "2" : "1")) return recheck();
  // Tells the model step that the user chose to stop, which selects its message about an earlier
  // stop rather than the one about a missing runtime.
  ctx.skip_local_ai = true;
  return {name, "skipped",
          S ? "compatible local AI service unavailable; setup stopped"
            : "required Ollama runtime unavailable; setup stopped"};
}

// --- model step --------------------------------------------------------------

namespace {

// Serves both as the menu's key table and as the list of models that `supported` accepts. The menu
// text and size_hint repeat these names, so a change here has to be made there too.
const std::vector<std::pair<std::string, std::string>> kPicker = {
    {"1", "qwen2.5-coder:3b"}, {"2", "qwen2.5-coder:7b"}, {"3", "qwen2.5-coder:14b"}};

bool supported(const std::string& model) {
  for (const auto& [key, name] : kPicker)
    if (name == model) return true;
  return false;
}

std::string size_hint(const std::string& model) {
  if (model == "qwen2.5-coder:3b") return "2.0 GB";
  if (model == "qwen2.5-coder:7b") return "4.7 GB";
  if (model == "qwen2.5-coder:14b") return "9.0 GB";
  return "size depends on the selected model";
}

// Returns nullopt for an unknown answer or a blank custom name, and the caller then keeps its
// earlier target. A custom name is not compared with the table.
std::optional<std::string> model_picker(const Prompt& prompt) {
  say("Available models:");
  option("[1] qwen2.5-coder:3b   (2.0 GB, CPU-friendly)");
  option("[2] qwen2.5-coder:7b   (4.7 GB, recommended)");
  option("[3] qwen2.5-coder:14b  (9.0 GB, needs ~16 GB VRAM)");
  option("[c] Enter a custom model name");
  const std::string answer = ask(prompt, "      Choice: ");
  for (const auto& [key, name] : kPicker)
    if (answer == key) return name;
  if (answer == "c") {
    // The custom name is read straight from the prompt function, so pending output is flushed
    // first to appear before the question.
    std::cout.flush();
    std::string custom(common::strip(prompt("      Custom model: ")));
    if (!custom.empty()) return custom;
  }
  return std::nullopt;
}

// Reads a byte count leniently. Missing and null give 0, fractions are cut off (12.9 gives 12),
// booleans give 1 or 0, and text is stripped and parsed. Other kinds and unparsable text throw,
// which ends the pull.
std::int64_t whole_number(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) {
    auto parsed = common::parse_int(common::strip(it->get<std::string>()));
    if (parsed) return *parsed;
  }
  throw engine::ValueError(std::string("invalid ") + key + " value in pull progress");
}

// Verification of one model: the probe, then the record.
StepResult confirm_model_inference(WizardContext& ctx, const std::string& model, bool store_safe) {
  const std::string name = store_safe ? "local-ai-model" : "model-download";
  say("Verifying " + (store_safe ? std::string("the selected local coding model") : model) +
      " with a tiny local inference ...");
  std::cout.flush();
  // Being listed as installed is not enough: the model may still fail to load or answer, so a real
  // request decides.
  auto [ready, detail] = _probe_ollama_inference(model);
  if (!ready) {
    ctx.model_installed = false;
    return {name, "failed",
            store_safe ? "the selected local coding model did not become ready"
                       : model + " is installed but inference failed (" + detail +
                             "). Close other GPU-heavy models/apps or choose the 3B model, then retry."};
  }
  // Both fields are set before the record is written. If saving fails in one of the ways caught
  // below, model_installed goes back to false and the journey stops at its gate, while
  // chosen_model keeps the name.
  ctx.chosen_model = model;
  ctx.model_installed = true;
  try {
    // The environment variable is set only after the record is saved, so a failed save leaves the
    // environment as it was.
    engine::local_ai::record_verified_local_model(model);
    ::setenv("TY_LOCAL_LLM_MODEL", model.c_str(), 1);
  } catch (const std::filesystem::filesystem_error& e) {
    ctx.model_installed = false;
    return {name, "failed",
            store_safe ? "verified local model selection could not be saved"
                       : std::string("model worked but its verified selection could not be saved: ") + e.what()};
  } catch (const engine::ValueError& e) {
    ctx.model_installed = false;
    return {name, "failed",
            store_safe ? "verified local model selection could not be saved"
                       : std::string("model worked but its verified selection could not be saved: ") + e.what()};
  }
  return {name, "ok",
          store_safe ? "selected local coding model is ready" : model + " installed and inference-ready (" + detail + ")"};
}

// Verifies the model, and after a failure offers one more attempt, with either the fallback or the
// same model. The offer appears only when the fallback is already installed and is not the model
// that just failed. Nothing is downloaded here, and the second result is final.
StepResult confirm_with_fallback(WizardContext& ctx, const std::string& model, const std::vector<std::string>& installed,
                                 const Prompt& prompt, bool store_safe) {
  StepResult result = confirm_model_inference(ctx, model, store_safe);
  bool fallback_installed = false;
  // Compares exact names, so the same model listed under another tag does not count as the
  // fallback.
  for (const auto& m : installed) fallback_installed |= m == FALLBACK_MODEL;
  if (result.status == "ok" || model == FALLBACK_MODEL || !fallback_installed) return result;
  say(result.detail);
  if (store_safe) {
    say("Another installed local coding model is available.");
    say("Options:");
    option("[1] Switch to the available fallback and verify it");
    option("[2] Retry the selected local coding model");
  } else {
    say("An installed CPU-friendly fallback is available: qwen2.5-coder:3b");
    say("Options:");
    option("[1] Switch to qwen2.5-coder:3b and verify it");
    option("[2] Retry " + model);
  }
  option(kStop);
  const std::string answer = ask(prompt, "      Choice: ");
  if (answer == "1") return confirm_model_inference(ctx, std::string(FALLBACK_MODEL), store_safe);
  if (answer == "2") return confirm_model_inference(ctx, model, store_safe);
  return {store_safe ? "local-ai-model" : "model-download", "failed",
          store_safe ? "no installed local coding model was selected"
                     : model + " did not become inference-ready and the installed 3B fallback was not selected"};
}

// Keeps the server's order, which matters because the menu numbers built from this list are turned
// back into positions in it.
std::vector<std::string> supported_of(const std::vector<std::string>& installed) {
  std::vector<std::string> out;
  for (const auto& m : installed)
    if (supported(m)) out.push_back(m);
  return out;
}

// The path for when setup may not download: it can only use models that are already present. One
// supported model is verified without asking, several give a numbered menu, and none leaves just
// the re-check and the stop. The menu shows numbers and no model names.
StepResult prerequisite_only(WizardContext& ctx, const std::string& name, const std::string& target,
                             const std::vector<std::string>& installed, const Prompt& prompt) {
  const StepResult stopped{name, "skipped", "compatible local coding model unavailable; setup stopped"};
  auto available = supported_of(installed);
  if (available.size() == 1) return confirm_model_inference(ctx, available.front(), true);
  if (available.size() > 1) {
    say("Compatible local coding models are already available:");
    for (std::size_t i = 1; i <= available.size(); ++i)
      option("[" + std::to_string(i) + "] Use available local coding model " + std::to_string(i));
  } else {
    say("A compatible local coding model is not currently available.");
    say("Quillmere Scrivan cannot activate local AI features on this device yet.");
    say("Options:");
  }
  option("[r] Re-check local model availability");
  option(kStop);
  const std::string answer = ask(prompt, "      Choice: ");
  // Only plain digits are taken as a menu number, so "-1", "+2" and "1a" never reach the parser.
  if (!available.empty() && !answer.empty() && answer.find_first_not_of("0123456789") == std::string::npos) {
    auto n = common::parse_int(answer);
    // Menu numbers start at 1 and positions at 0: with three models, "2" picks available[1], while
    // "0" and "4" match nothing and end as a stop.
    if (n && *n >= 1 && static_cast<std::size_t>(*n) <= available.size())
      return confirm_model_inference(ctx, available[static_cast<std::size_t>(*n - 1)], true);
  }
  if (answer != "r") return stopped;
  pricing::OllamaHealth health;
  try {
    health = check(target);
  } catch (const std::exception&) {
    return {name, "failed", "local model availability re-check failed"};
  }
  // READY means that the chosen target itself is there now, so it goes ahead of any other
  // supported model.
  if (health.status == pricing::OllamaStatus::READY)
    return confirm_with_fallback(ctx, target, health.installed_models, prompt, true);
  // The list is built anew from the second check. Several models without the target end as a stop
  // here, since the menu is not shown twice.
  available = supported_of(health.installed_models);
  if (available.size() == 1) return confirm_model_inference(ctx, available.front(), true);
  return stopped;
}

}  // namespace

// Draws a bar of 28 cells. With 52428800 of 104857600 bytes the fraction is 0.5, so 14 cells are
// filled and the text reads "  50.0 /  100.0 MB ( 50.0%)". The leading carriage return overwrites
// the bar drawn before it. An unknown total gives an empty string, which avoids dividing by zero.
std::string _progress_text(std::int64_t completed, std::int64_t total) {
  if (total <= 0) return "";
  // Capped at 1.0, because a count above the total would make the number of empty cells negative.
  const double fraction = std::min(1.0, static_cast<double>(completed) / static_cast<double>(total));
  const int filled = static_cast<int>(28 * fraction);
  return "\r      [" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(28 - filled), '-') + "] " +
         fixed1(static_cast<double>(completed) / 1048576.0, 6) + " / " +
         fixed1(static_cast<double>(total) / 1048576.0, 6) + " MB (" + fixed1(fraction * 100.0, 5) + "%)";
}

// Asks the server to pull a model and reads its answer as one JSON object per line while it
// arrives. An error reported by the server or a bad HTTP status throws. A normal return does not
// prove that the model is installed, which is why both callers probe it afterwards.
void _pull_model_with_progress(const std::string& model) {
  common::net::ClientRequest request;
  request.method = "POST";
  request.url = ollama_base_url() + "/api/pull";
  request.headers.set("content-type", "application/json");
  request.body = nlohmann::json{{"name", model}}.dump();
  // An hour for each, since a pull moves gigabytes and the server may stay silent for long
  // stretches.
  request.timeouts.connect = std::chrono::seconds(3600);
  request.timeouts.read = std::chrono::seconds(3600);
  std::int64_t last_total = 0;
  bool done = false;
  std::string pending;
  auto handle_line = [&](std::string_view line) {
    // Once success has been seen, whatever follows is ignored, even a line that carries an error.
    if (done || common::strip(line).empty()) return;
    nlohmann::json object;
    try {
      object = nlohmann::json::parse(line);
    } catch (const std::exception&) {
      return;  // not JSON: passed over
    }
    if (!object.is_object()) throw engine::ValueError("unexpected pull progress line");
    // The first lookup tests the type, because asking for a string where another type is stored
    // would throw. A status that is not text is treated as empty and ends up in the error branch.
    const std::string status = object.value("status", nlohmann::json("")).is_string() ? object.value("status", "") : "";
    if (status == "downloading") {
      const std::int64_t completed = whole_number(object, "completed");
      const std::int64_t total = whole_number(object, "total");
      // A line without a total reads as 0 and must not erase the known size, or the bar would
      // vanish until the next full line.
      if (total != 0) last_total = total;
      std::cout << _progress_text(completed, last_total) << std::flush;
    } else if (status == "success") {
      // Draws the bar at 100 percent, as the last progress line may have stopped short of it.
      if (last_total != 0) std::cout << _progress_text(last_total, last_total);
      std::cout << std::endl;
      done = true;
    } else {
      // A failed pull can be reported inside the stream, so the error text is looked for in each
      // line that is neither progress nor success. Other status lines pass without output.
      auto error = object.find("error");
      if (error != object.end() && error->is_string() && !error->get<std::string>().empty()) {
        std::cout << std::endl;
        throw std::runtime_error(error->get<std::string>());
      }
    }
  };
  common::net::BlockingFetchOptions options;
  int status_code = 0;
  // Pieces can end in the middle of a line, so text gathers in `pending` and only complete lines
  // are handled. After a piece such as {"status":"x"} with a newline and {"sta behind it, the
  // first object is handled and {"sta waits for the next piece.
  options.on_piece = [&](std::string_view piece) {
    pending.append(piece);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      handle_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    // Erased once after the loop and not per line, because `start` and the views handed out index
    // into this buffer.
    pending.erase(0, start);
  };
  auto response = common::net::fetch_blocking(request, options);
  status_code = response.status;
  // The last line may come without a newline; without this, a final success or error would be
  // lost.
  if (!done && !pending.empty()) handle_line(pending);
  // Comes after the leftover line so that the server's own error text, when there is one, is
  // thrown instead of this general message.
  if (status_code >= 400 && !done) {
    if (last_total != 0) std::cout << std::endl;
    throw std::runtime_error("Server error '" + std::to_string(status_code) + "' for url '" + request.url + "'");
  }
  if (!done && last_total != 0) std::cout << std::endl;
}

// Sends one tiny chat and returns whether it was completed, with a detail for the user: the
// elapsed time or the reason for failure. HTTP and parsing errors come back as false instead of
// being thrown.
std::pair<bool, std::string> _probe_ollama_inference(const std::string& model, double timeout_s) {
  nlohmann::ordered_json body;
  body["model"] = model;
  body["stream"] = false;
  body["keep_alive"] = "5m";
  body["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "Reply with READY."}}});
  // num_predict caps the reply at four tokens and the small context keeps the memory need low,
  // since the probe asks whether the model runs and not how well it answers.
  body["options"] = {{"temperature", 0}, {"num_ctx", 2048}, {"num_predict", 4}};
  common::net::ClientRequest request;
  request.method = "POST";
  request.url = ollama_base_url() + "/api/chat";
  request.headers.set("content-type", "application/json");
  request.body = common::dumps(body);
  // Seconds become whole milliseconds: 2.5 gives 2500.
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_s * 1000));
  request.timeouts.connect = limit;
  request.timeouts.read = limit;
  request.timeouts.write = limit;
  const auto started = std::chrono::steady_clock::now();
  nlohmann::json reply;
  try {
    // The deadline counts from `started` and covers the whole exchange, on top of the separate
    // limits for connecting, reading and writing.
    auto deadline = started + limit;
    auto response = common::net::fetch_blocking_until(request, 16u << 20, deadline);
    if (!response) return {false, "ReadTimeout: no reply within " + fixed1(timeout_s) + " s"};
    if (response->status >= 400)
      return {false, "HTTPStatusError: Server error '" + std::to_string(response->status) + "' for url '" +
                         request.url + "'"};
    reply = nlohmann::json::parse(response->body);
  } catch (const common::net::HttpClientError& e) {
    return {false, e.kind() + ": " + e.what()};
  } catch (const std::exception& e) {
    // The HTTP handler has to stay ahead of this one, which takes every other standard exception
    // and labels it as a decoding error.
    return {false, std::string("JSONDecodeError: ") + e.what()};
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (reply.is_object()) {
    auto done = reply.find("done");
    // Applies loose truth rules: missing, null, false, 0 and empty text mean not done, and
    // anything else means done.
    const bool truthy = done != reply.end() && !done->is_null() &&
                        !(done->is_boolean() && !done->get<bool>()) && !(done->is_number() && done->get<double>() == 0) &&
                        !(done->is_string() && done->get<std::string>().empty());
    auto message = reply.find("message");
    if (truthy && message != reply.end() && message->is_object()) {
      auto content = message->find("content");
      // Blank text does not count as an answer, so a reply of spaces alone falls through to the
      // failure below.
      if (content != message->end() && content->is_string() && !common::strip(content->get<std::string>()).empty())
        return {true, "first response in " + fixed1(elapsed) + "s"};
    }
  }
  return {false, "Ollama returned no completed model response"};
}

// Leads to a verified model by one of three routes: the target is ready and only needs its probe,
// an installed model is picked where downloads are not allowed, or the target or another model is
// pulled and then probed. Each route that ends in "ok" goes through confirm_model_inference, which
// sets model_installed.
StepResult wizard_model_download(WizardContext& ctx, const Prompt& prompt) {
  const bool S = _store_prerequisite_only();
  const bool A = _setup_acquisition_allowed();
  const std::string name = _model_step_name();
  print_step_header(3, A ? "AI model setup" : "Local coding model");
  const char* runtime_missing =
      S ? "Skipped: the model is checked through the local AI service, which is not available. Start it, then run "
          "`quillmere-scrivan init` again."
        : "Skipped: the model is installed through Ollama, which is not running here. Install or start Ollama, then "
          "run `quillmere-scrivan init` again.";
  if (ctx.skip_local_ai || !ctx.ollama_reachable) {
    if (ctx.skip_local_ai)
      say("Skipped: setup was stopped at an earlier step. Run `quillmere-scrivan init` again to continue.");
    else
      say(runtime_missing);
    return {name, "skipped",
            S ? "local AI service unavailable or user opted out" : "ollama unavailable or user opted out"};
  }
  // The system check's choice wins when there is one; an empty name counts as no choice.
  std::string target = ctx.chosen_model && !ctx.chosen_model->empty() ? *ctx.chosen_model : std::string(DEFAULT_MODEL);
  pricing::OllamaHealth health;
  try {
    health = check(target);
  } catch (const std::exception& e) {
    return {name, "failed", S ? "local model availability check failed" : std::string("reachability probe raised: ") + e.what()};
  }
  if (health.status == pricing::OllamaStatus::READY)
    return confirm_with_fallback(ctx, target, health.installed_models, prompt, S);
  // The server answered in the runtime step but may have gone away since, so the case is tested
  // again.
  if (health.status == pricing::OllamaStatus::UNREACHABLE) {
    say(runtime_missing);
    return {name, "skipped",
            S ? "local AI service unavailable; local model cannot be verified"
              : "ollama unreachable; model prerequisite cannot be verified"};
  }
  if (!A) return prerequisite_only(ctx, name, target, health.installed_models, prompt);

  say("Recommended model: " + target);
  say("Approximate size:  " + size_hint(target));
  say("Your code stays on your machine \u2014 the model runs locally.");
  say("Options:");
  option("[1] Download " + target);
  option("[2] Choose a different model");
  option(kStop);
  if (!health.installed_models.empty()) say("Already installed on this machine: " + join_first(health.installed_models, 5));
  const std::string answer = ask(prompt, "      Choice: ");
  if (answer == "2") {
    // A picker without a result keeps the recommended target, and the flow goes on to download it.
    if (auto picked = model_picker(prompt)) target = *picked;
    std::optional<pricing::OllamaHealth> again;
    try {
      again = check(target);
    } catch (const std::exception&) {
    }
    // A picked model that is already installed skips the download. When this second check throws,
    // the pull below is tried anyway and reports its own error.
    if (again && again->status == pricing::OllamaStatus::READY)
      return confirm_with_fallback(ctx, target, again->installed_models, prompt, false);
  } else if (answer != "1") {
    return {"model-download", "skipped", "user deferred model download"};
  }
  // Set before the pull, so the choice stays in the context even when the download fails.
  ctx.chosen_model = target;
  say("Downloading " + target + " ...");
  std::cout.flush();
  try {
    _pull_model_with_progress(target);
  } catch (const std::exception& e) {
    return {"model-download", "failed", std::string("pull failed: ") + e.what()};
  }
  // Goes straight to the single verification, so a fresh download that fails its probe gets no
  // fallback menu.
  return confirm_model_inference(ctx, target, false);
}

// The embedding counterpart of the chat probe, with the same time limits and error labels. It
// passes when the reply holds at least one vector that is not empty; the numbers and the vector's
// length are not looked at.
std::pair<bool, std::string> _probe_ollama_embedding(const std::string& model, double timeout_s) {
  common::net::ClientRequest request;
  request.method = "POST";
  request.url = ollama_base_url() + "/api/embed";
  request.headers.set("content-type", "application/json");
  request.body = core::storage::embed_request_body(model, nlohmann::ordered_json("Reply with READY."),
                                                   std::string(engine::memory::llm::EMBED_KEEP_ALIVE));
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_s * 1000));
  request.timeouts.connect = limit;
  request.timeouts.read = limit;
  request.timeouts.write = limit;
  const auto started = std::chrono::steady_clock::now();
  try {
    auto response = common::net::fetch_blocking_until(request, 16u << 20, started + limit);
    if (!response) return {false, "ReadTimeout: no reply within " + fixed1(timeout_s) + " s"};
    if (response->status >= 400)
      return {false, "HTTPStatusError: Server error '" + std::to_string(response->status) + "' for url '" +
                         request.url + "'"};
    const auto reply = nlohmann::json::parse(response->body);
    // A reply that is not an object is given the end position, so the next test reports it
    // together with a missing field.
    const auto vectors = reply.is_object() ? reply.find("embeddings") : reply.end();
    if (vectors == reply.end() || !vectors->is_array() || vectors->empty() || !(*vectors)[0].is_array() ||
        (*vectors)[0].empty())
      return {false, "Ollama returned no embedding"};
  } catch (const common::net::HttpClientError& e) {
    return {false, e.kind() + ": " + e.what()};
  } catch (const std::exception& e) {
    return {false, std::string("JSONDecodeError: ") + e.what()};
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return {true, "first embedding in " + fixed1(elapsed) + "s"};
}

// Gets the model that the configuration names for code recall. Unlike the coding model step it
// asks nothing: a missing model is pulled at once where downloads are allowed. A failure is only
// reported and leaves the context flags alone.
StepResult wizard_embedding_model(WizardContext& ctx) {
  const std::string name = "embedding-model";
  const bool S = _store_prerequisite_only();
  const std::string model = engine::memory::V6Config::load().embed_model;
  const std::string shown = S ? std::string("the local embedding model") : model;
  const std::string install = core::pricing::ollama_pull_hint(model);
  // The journey's gate already ensures this; the test keeps the step correct when it is called on
  // its own.
  if (!ctx.ollama_reachable || !ctx.model_installed)
    return {name, "skipped", "the local coding model is not verified"};
  pricing::OllamaHealth health;
  try {
    health = check(model);
  } catch (const std::exception& e) {
    return {name, "failed", std::string("reachability probe raised: ") + e.what()};
  }
  if (health.status == pricing::OllamaStatus::UNREACHABLE)
    return {name, "failed", "Ollama became unreachable; " + shown + " cannot be verified. " + install};
  const std::string wanted = engine::memory::llm::_canonical_model_name(model);
  bool installed = false;
  // Both names are brought to canonical form first, so two spellings of one model do not cause a
  // needless download.
  for (const auto& m : health.installed_models) installed |= engine::memory::llm::_canonical_model_name(m) == wanted;
  say("The code recall finds your project's code with " + shown + ".");
  if (!installed) {
    if (!_setup_acquisition_allowed())
      return {name, "failed", shown + " is not installed. " + install + ", then run `quillmere-scrivan init` again."};
    say("Downloading " + shown + " ...");
    std::cout.flush();
    try {
      // Pulls by the configured name, not the canonical one or the neutral text shown to the user.
      _pull_model_with_progress(model);
    } catch (const std::exception& e) {
      return {name, "failed", std::string("pull failed: ") + e.what() + ". " + install};
    }
  }
  say("Verifying " + shown + " with one local embedding ...");
  std::cout.flush();
  // Runs for a model that was already installed too, so a damaged one is found here and not at the
  // first recall.
  auto [ready, detail] = _probe_ollama_embedding(model);
  if (!ready)
    return {name, "failed", shown + " is installed but embedding failed (" + detail + "). " + install + " to repair it."};
  return {name, "ok", shown + " installed and embedding-ready (" + detail + ")"};
}

}  // namespace programs::setup
