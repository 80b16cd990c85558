// What the NDJSON and Gemini stream relays share: the lossy per-chunk text
// decoding and the start of a turn-complete task.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/http.hpp"
#include "harness/relay_answers.hpp"

namespace harness {

class ProxyApp;

/// `bytes` decoded as UTF-8 with every byte that does not belong to a valid
/// sequence dropped (a sequence cut at a chunk boundary is dropped whole).
std::string decode_utf8_ignore(std::string_view bytes);

/// Starts `task` in the background: tracked by `app` when given, else
/// detached on `executor`. Never waits for it.
void start_turn_task(ProxyApp* app, boost::asio::any_io_executor executor, common::net::Task<void> task);

}  // namespace harness
