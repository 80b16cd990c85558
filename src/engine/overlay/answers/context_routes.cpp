/*
 * Serves the context block over two GET routes that share one ContextHandlers object. The
 * injection route computes a validator first and may answer 304; otherwise it builds the memory
 * block, appends the core's block and marks an unknown project. The versioned route takes the same
 * building path when neither a past time nor a budget is given, and otherwise returns the memory
 * block alone. Failures cost one part at a time: no embedder, then no memory block, then a fixed
 * empty payload.
 */
#include "engine/overlay/answers/context_routes.hpp"

#include <algorithm>
#include <random>

#include "common/hashing.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/api/context_injection.hpp"
#include "core/api/errors.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "core/pricing/embedding_model_status.hpp"
#include "core/storage/codebase_store.hpp"
#include "engine/memory/code/change_awareness/watcher.hpp"
#include "engine/memory/code/code_recall/code_index_cache.hpp"
#include "engine/memory/recall/context/pack.hpp"
#include "engine/memory/base/ledger/clock.hpp"
#include "engine/memory/base/llm/embed_model_keeper.hpp"
#include "engine/memory/base/llm/ollama_client.hpp"
#include "engine/overlay/base/overlay_log.hpp"
#include "engine/projects/registry_table.hpp"

namespace engine::overlay {

namespace {

using json = nlohmann::ordered_json;
using core::api::FieldType;
using core::api::Reply;
using core::api::Route;
using core::api::RouteCall;

std::shared_ptr<spdlog::logger> log() { return common::named_logger(OVERLAY_LOGGER); }

// Missing and null both give nullopt, but an empty string stays a value, so callers test for
// emptiness themselves.
std::optional<std::string> optional_text(const json& query, const char* name) {
  const auto it = query.find(name);
  if (it == query.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// The first `n` code points of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so the cut falls just before a
    // character and never inside one. For "aéb" and n = 2 the lead bytes of "a" and "é" are
    // counted, and the cut at "b" keeps three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// Gives injection() an object to send or combine even when the core's builder throws a
// std::exception.
json open_block(core::Connection& conn, const std::string& project_id, const common::Clock& clock) {
  try {
    return core::api::_build_injection_block(conn, project_id, clock);
  } catch (const std::exception& e) {
    log()->warn("open injection fallback failed for {}: {}", project_id, e.what());
    return fallback_payload();
  }
}

// The project's code-recall function, or none: no query embedder, nothing
// indexed, or the stored scopes could not be loaded.
memory::context::TextsFn code_recall(core::Connection& conn, const std::string& project_id,
                                     const memory::LocalRuntimeConfig& cfg, const memory::llm::EmbedFn& embed_fn) {
  return memory::code_recall::code_index_fn(project_id, &conn, embed_fn, cfg.code_chunk_top_k, cfg.code_chunk_bands_on);
}

// Tells apart validators of this process from those of an earlier one (the
// code index's change generation restarts with the process).
const std::string& process_nonce() {
  // A function-local static is initialised once even when several workers arrive together, so they
  // all build validators from the same value.
  static const std::string nonce = [] {
    std::random_device device;
    return std::to_string(device()) + "-" + std::to_string(device());
  }();
  return nonce;
}

// Shared by both routes and used by several workers at once, hence the const methods. The clock
// and engine client in the options are borrowed and must outlive the routes; `on_build` may be
// called from more than one thread.
class ContextHandlers {
 public:
  explicit ContextHandlers(ContextRoutesOptions options) : options_(std::move(options)) {}

  json injection(core::Connection& conn, const std::string& project_id, const std::optional<std::string>& query) const {
    std::optional<json> block;
    try {
      const memory::V6Config cfg = memory::V6Config::load();
      // `args` points at the local `cfg`, so the build has to finish inside this block.
      memory::context::BuildArgs args{.query = query, .config = &cfg, .engine_client = options_.engine_client};
      // Without question text there is nothing to embed, and the residency check, which may wait
      // half a second, is skipped.
      if (query && !query->empty()) {
        args.embed_fn = _hotpath_embedder(cfg);
        if (cfg.code_chunk_index_on) args.code_index_fn = code_recall(conn, project_id, cfg, args.embed_fn);
      }
      block = build(conn, project_id, args);
    } catch (const std::exception& e) {
      log()->warn("V6 injection path errored for {}: {}", project_id, e.what());
      block.reset();
    }
    // With no memory block the core's block goes out exactly as built, without the keys that
    // _combine adds.
    if (!block) return open_block(conn, project_id, clock());
    return _combine(*block, open_block(conn, project_id, clock()));
  }

  json read_v0(core::Connection& conn, const std::string& project_id, const std::optional<std::string>& query,
               const std::optional<std::string>& as_of, std::optional<std::int64_t> max_tokens) const {
    json reply;
    reply["contract"] = READ_CONTRACT;
    reply["project_id"] = project_id;
    reply["as_of"] = as_of ? json(*as_of) : json(nullptr);
    try {
      // Only this branch includes the core's code text. An `as_of` or a `max_tokens` leads to the
      // memory block alone, further down.
      if (!as_of && !max_tokens) {
        reply["status"] = "ok";
        const json payload = injection(conn, project_id, query);
        // Payload keys are laid flat beside the contract's own, so a payload key named like one
        // already set would replace its value.
        for (const auto& [key, value] : payload.items()) reply[key] = value;
        return reply;
      }
      std::optional<std::string> when = as_of;
      // From here the reply shows the converted time instead of the text received. If the
      // conversion throws, the error reply still carries the received text. An empty `as_of` takes
      // this path too but reaches the builder unconverted.
      if (when && !when->empty()) {
        when = memory::ledger::as_of_time(*when);
        reply["as_of"] = *when;
      }
      memory::V6Config cfg = memory::V6Config::load();
      memory::context::BuildArgs args{.query = query, .config = &cfg, .as_of = when,
                                      .engine_client = options_.engine_client};
      if (max_tokens) {
        // The caller can lower the budget but not raise it: with 2000 configured, 500 gives 500
        // and 8000 leaves 2000. `args` holds a pointer to `cfg`, so the builder sees this change
        // although it comes after `args` was made.
        cfg.pack_total_budget = std::min(cfg.pack_total_budget, *max_tokens);
        args.client_max_budget = cfg.pack_total_budget;
      }
      if (query && !query->empty()) args.embed_fn = _hotpath_embedder(cfg);
      const auto block = build(conn, project_id, args);
      // Nothing to show is a status of its own, "empty", which clients can tell from "error";
      // neither carries block keys.
      if (!block) {
        reply["status"] = "empty";
        return reply;
      }
      reply["status"] = "ok";
      for (const auto& [key, value] : block->items()) reply[key] = value;
      return reply;
    } catch (const std::exception& e) {
      log()->warn("context/v0 failed: {}", e.what());
      reply["status"] = "error";
      // Cutting by characters matters because half a UTF-8 sequence would make the JSON library
      // refuse to serialise the reply.
      reply["reason"] = first_chars(e.what(), 300);
      return reply;
    }
  }

 private:
  const common::Clock& clock() const { return options_.clock ? *options_.clock : common::system_clock(); }

  std::optional<json> build(core::Connection& conn, const std::string& project_id,
                            const memory::context::BuildArgs& args) const {
    if (options_.on_build) options_.on_build(args);
    return memory::context::build_v6_injection_block(conn, project_id, args);
  }

  ContextRoutesOptions options_;
};

}  // namespace

std::optional<std::string> _context_validator(core::Connection& conn, const std::string& project_id) {
  try {
    const auto stamp = core::indexing::chunk_change_stamp(conn);
    // Without a change stamp a write could go unnoticed, so no validator is offered and the block
    // is built on each request.
    if (!stamp) return std::nullopt;
    const std::int64_t ingested = core::storage::last_codebase_chunk_id(conn);
    const std::int64_t events = memory::change_awareness::last_file_change_id(conn);
    const std::uint64_t generation = memory::code_recall::change_generation(project_id);
    std::string material = process_nonce();
    // The line breaks keep neighbouring numbers apart: without them, 1 followed by 23 and 12
    // followed by 3 would give the same material.
    material += '\n' + project_id + '\n' + common::sha256_hex(*stamp) + '\n' + std::to_string(ingested) + '\n' +
                std::to_string(events) + '\n' + std::to_string(generation);
    return "\"" + common::sha256_hex(material).substr(0, 24) + "\"";
  } catch (const std::exception& e) {
    // Logged at debug level only, since the request still gets its full answer, just without an
    // ETag.
    log()->debug("context validator unavailable for {}: {}", project_id, e.what());
    return std::nullopt;
  }
}

bool if_none_match_names(std::string_view if_none_match, std::string_view etag) {
  const std::string_view whole = common::strip(if_none_match);
  if (whole == "*") return true;
  std::size_t at = 0;
  while (at <= whole.size()) {
    std::size_t comma = whole.find(',', at);
    // Makes the last step land past the end and stop the loop. Left at npos, `comma + 1` would
    // wrap to 0 and the scan would start over. For `W/"a", "b"` the entries tried are `"a"` and
    // `"b"`.
    if (comma == std::string_view::npos) comma = whole.size();
    std::string_view entry = common::strip(whole.substr(at, comma - at));
    if (entry.starts_with("W/")) entry.remove_prefix(2);
    if (!entry.empty() && entry == etag) return true;
    at = comma + 1;
  }
  return false;
}

json fallback_payload() {
  json out;
  out["block_text"] = "";
  // A marker, not a digest: _mark_unknown_project looks for exactly this value.
  out["block_hash"] = "empty";
  out["block_built_at"] = "";
  out["token_count"] = 0;
  out["expiry_hint_s"] = 60;
  out["raw_codebase_tokens"] = nullptr;
  return out;
}

memory::llm::ResidencyHold& hotpath_residency() {
  // Lives until the process ends, so embedders that keep a reference to it can outlast the request
  // that made them.
  static memory::llm::ResidencyHold hold;
  return hold;
}

memory::llm::EmbedFn _hotpath_embedder(const memory::LocalRuntimeConfig& cfg, memory::llm::ResidencyHold* hold,
                                       const std::optional<std::string>& base_url) {
  try {
    memory::llm::ResidencyHold& residency = hold ? *hold : hotpath_residency();
    const std::string model = cfg.embed_model;
    const std::string server = base_url.value_or(memory::llm::OLLAMA_BASE());
    auto& status = core::pricing::EMBEDDING_MODEL_STATUS();
    if (!residency.is_loaded(model, {.base_url = base_url, .timeout = 0.5})) {
      // This block goes without; the next question should not.
      status.note_block(model, server, false);
      memory::llm::bring_back_embedding_model(model, server);
      // An empty embedder is a normal result: the callers go on and build the block without one.
      return {};
    }
    status.note_block(model, server, true);
    memory::llm::EmbedFn fn =
        memory::llm::make_embed_fn(cfg, {.base_url = base_url, .timeout = 2.0, .watchdog_timeout = 3.0});
    // A failed embedding may mean the model left the server's memory: the
    // next question asks again rather than trusting the kept answer (and
    // making the server load the model on the request path).
    const auto forgetting = [&residency, &status, model, server, base_url](auto call) {
      // The wrapper outlives this function, so the strings are copied in; only the hold and the
      // process-wide status are kept by reference. The generic `input` lets one wrapper serve both
      // single and batch calls.
      return [call = std::move(call), &residency, &status, model, server, base_url](const auto& input) {
        try {
          return call(input);
        } catch (...) {
          residency.forget(model, base_url);
          status.note_block(model, server, false);
          // Rethrown so that the caller still sees the failure; the wrapper only records it.
          throw;
        }
      };
    };
    memory::llm::EmbedFn out{.one = forgetting(std::move(fn.one))};
    // Wrapping an absent batch function would yield one that looks present but has nothing to
    // call.
    if (fn.batch) out.batch = forgetting(std::move(fn.batch));
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

json _combine(const json& memory, const json& code) {
  const auto text_of = [](const json& payload) {
    const auto it = payload.find("block_text");
    return it == payload.end() || !it->is_string() ? std::string() : it->get<std::string>();
  };
  const std::string code_full = text_of(code);
  const std::string code_text(common::strip(code_full));
  if (code_text.empty()) return memory;
  const std::string memory_full = text_of(memory);
  // Trimming both sides leaves exactly one blank line between the parts: "A\n\n" and "  B\n"
  // become "A\n\nB\n".
  const std::string combined = std::string(common::rstrip(memory_full)) + "\n\n" + code_text + "\n";
  const auto value_or_null = [](const json& payload, const char* key) {
    const auto it = payload.find(key);
    return it == payload.end() ? json(nullptr) : *it;
  };
  json out;
  out["block_text"] = combined;
  // Hash and token count are worked out again because neither part's own values fit the joined
  // text. The other fields are carried over from one part, and a missing one becomes null.
  out["block_hash"] = common::sha256_hex(combined).substr(0, 16);
  out["block_built_at"] = value_or_null(memory, "block_built_at");
  out["token_count"] = memory::context::default_token_estimator(combined);
  out["expiry_hint_s"] = value_or_null(memory, "expiry_hint_s");
  out["raw_codebase_tokens"] = value_or_null(code, "raw_codebase_tokens");
  out["delta_text"] = value_or_null(memory, "delta_text");
  return out;
}

void _mark_unknown_project(core::Connection& conn, const std::string& project_id, nlohmann::ordered_json& block) {
  // Only an empty block can hide a mistyped id: whatever the core knows
  // about a project shows in its block.
  const auto hash = block.find("block_hash");
  // A block with any text has another hash and returns here, so the registry is read only for
  // empty blocks.
  if (project_id == "default" || hash == block.end() || *hash != "empty") return;
  try {
    if (projects::row_for_id(conn, project_id)) return;
  } catch (const std::exception& e) {
    log()->warn("project registry not read for {}: {}", project_id, e.what());
    return;
  }
  // The key is only ever added as false; a known project's block gets no `project_known` at all.
  block["project_known"] = false;
}

void _register_context_injection(core::api::CoreApp& app, const ContextRoutesOptions& options) {
  const auto handlers = std::make_shared<const ContextHandlers>(options);
  // The core's handler has to go before the new one is added, so that the path keeps a single
  // handler.
  app.remove_routes("/context/injection");

  Route injection{.method = "GET", .path = "/context/injection", .name = "context_injection_v6", .uses_conn = true};
  injection.query = {{.name = "project_id", .type = FieldType::String, .default_value = "default"},
                     {.name = "query", .type = FieldType::String, .default_value = nullptr, .nullable = true}};
  injection.plain = [handlers](RouteCall& call) -> Reply {
    const std::string project_id = call.query["project_id"].get<std::string>();
    // Read before the block is built: a change that lands meanwhile moves the
    // validator away from the one sent, so the next request fetches again.
    const auto validator = _context_validator(call.db(), project_id);
    const auto asked = call.request.headers.get("if-none-match");
    // The 304 leaves before anything is built, so it also skips the unknown-project mark. Without
    // a validator the header is ignored and a full block is sent.
    if (validator && asked && if_none_match_names(*asked, *validator)) {
      common::net::Response unchanged;
      unchanged.status = 304;
      unchanged.headers.set("ETag", *validator);
      return unchanged;
    }
    json payload = handlers->injection(call.db(), project_id, optional_text(call.query, "query"));
    _mark_unknown_project(call.db(), project_id, payload);
    if (!validator) return payload;
    // The response is made by hand here because a plain JSON payload has no place for the ETag
    // header.
    common::net::Response reply = core::api::json_reply(200, payload);
    reply.headers.set("ETag", *validator);
    return reply;
  };
  app.add_route(std::move(injection));

  Route v0{.method = "GET", .path = "/context/v0", .name = "context_v0", .uses_conn = true};
  v0.query = {{.name = "project_id", .type = FieldType::String, .default_value = "default"},
              {.name = "query", .type = FieldType::String, .default_value = nullptr, .nullable = true},
              {.name = "as_of", .type = FieldType::String, .default_value = nullptr, .nullable = true},
              {.name = "max_tokens", .type = FieldType::Integer, .default_value = nullptr, .nullable = true,
               .ge = 100, .le = 32000}};
  // This route neither sends an ETag nor looks at If-None-Match, so each request builds its block
  // anew.
  v0.plain = [handlers](RouteCall& call) -> Reply {
    const json& max = call.query["max_tokens"];
    return handlers->read_v0(call.db(), call.query["project_id"].get<std::string>(), optional_text(call.query, "query"),
                             optional_text(call.query, "as_of"),
                             max.is_null() ? std::nullopt : std::optional<std::int64_t>(max.get<std::int64_t>()));
  };
  app.add_route(std::move(v0));
}

}  // namespace engine::overlay
