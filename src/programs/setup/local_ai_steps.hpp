// Steps 2 and 3: the local Ollama runtime (accept a running one, start an
// installed one, or offer a re-check) and the local model (download with a
// progress bar, prove it with a tiny inference, record it as verified).
//
// Every exchange goes to the runtime address of the health check:
// core::storage::local_model_server_url(), read at each use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "programs/setup/framework.hpp"

namespace programs::setup {

/// The runtime's base address, without trailing slashes.
std::string ollama_base_url();

/// Timing of the runtime step's wait for a runtime it started (20 s, probes
/// every 2 s); tests shorten it.
struct RuntimePoll {
  double timeout_s = 20.0;
  double interval_s = 2.0;
};

/// ([resolved `ollama` on PATH, "serve"], its directory) when one is found.
std::vector<std::pair<std::vector<std::string>, std::string>> _installed_ollama_launch_commands();
bool _try_start_installed_ollama();
bool _poll_until_ollama_ready(double timeout_s, double interval_s);

StepResult wizard_ollama_setup(WizardContext& ctx, const Prompt& prompt, const OpenBrowser& open_browser,
                               const RuntimePoll& poll = {});

/// The progress line "\r      [####...---]   1.0 /   10.0 MB ( 10.0%)"; empty
/// for a total of 0 or less.
std::string _progress_text(std::int64_t completed, std::int64_t total);

/// Pulls `model` and draws the progress; throws std::runtime_error with the
/// runtime's error text, and transport errors as they come.
void _pull_model_with_progress(const std::string& model);

/// (ready, detail) of one tiny chat request; never throws.
std::pair<bool, std::string> _probe_ollama_inference(const std::string& model, double timeout_s = 90.0);

StepResult wizard_model_download(WizardContext& ctx, const Prompt& prompt);

/// (ready, detail) of one embedding of a short text with `model`; never
/// throws.
std::pair<bool, std::string> _probe_ollama_embedding(const std::string& model, double timeout_s = 90.0);

/// The code recall's embedding model (the engine configuration's
/// `embed_model`), right after the chat model was verified: when the runtime
/// lists it, it is verified by one embedding; when not, it is downloaded
/// with the chat model's progress (where this install offers downloads)
/// and then verified. Result "embedding-model": "ok"; "skipped" when the
/// chat model is not verified; "failed" with the runtime's text and the
/// command that installs the model ("Run: ollama pull <model>").
StepResult wizard_embedding_model(WizardContext& ctx);

}  // namespace programs::setup
