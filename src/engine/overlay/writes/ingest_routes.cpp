/*
 * Three routes commit an ingest envelope, read back its acknowledgement and verify a project's
 * acknowledgement chain. A POST is first parsed and validated, then the cached probe decides
 * whether model functions join the commit, then pending envelopes are recovered if a governance
 * product is configured, and only then is the new envelope committed. Validation failures leave as
 * a 422, while exceptions inside the three operations are logged and answered as an "error"
 * object. The probe is the state that requests share, and its mutex is not held during the model
 * server check.
 */
#include "engine/overlay/writes/ingest_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/governance_outbox/settings.hpp"
#include "engine/ingest/schema_v0.hpp"
#include "engine/ingest/store.hpp"
#include "engine/ingest/transport.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/model_fns.hpp"
#include "engine/memory/base/llm/ollama_client.hpp"
#include "engine/overlay/base/overlay_log.hpp"

namespace engine::overlay {

namespace {

using json = nlohmann::ordered_json;
using core::api::FieldType;
using core::api::RouteCall;
using core::pricing::OllamaCheckOptions;
using core::pricing::OllamaHealth;
using core::pricing::OllamaStatus;

std::shared_ptr<spdlog::logger> log() { return common::named_logger(OVERLAY_LOGGER); }

// The cut counts characters, not bytes, so a long message is not split inside a multi-byte
// character.
json error_reply(const std::string& text) {
  json out;
  out["status"] = "error";
  out["reason"] = std::string(common::cp_head(text, INGEST_REASON_MAX_CHARS));
  return out;
}

/// The last probe: shared by every request of one application. Both fields
/// change together (the lock only keeps the pair whole; probes themselves
/// run outside it, so two may overlap).
class ModelProbe {
 public:
  explicit ModelProbe(IngestRoutesOptions options) : options_(std::move(options)) {}

  // True only while the models may be used. The environment switch is read on every call and
  // bypasses the cache, so setting it takes effect at once and leaves the stored result untouched.
  bool up() {
    const char* no_llm = std::getenv("QUILLMERE_INGEST_NO_LLM");
    if (no_llm != nullptr && *no_llm != '\0') return false;
    // Taken before the check and stored with its result, so the trusted period runs from the start
    // of the probe: one begun at 100 s serves requests up to just before 130 s, and the request at
    // 130 s probes again.
    const double now = monotonic();
    {
      std::lock_guard lock(mutex_);
      if (now - at_ < INGEST_PROBE_TTL_SECONDS) return ok_;
    }
    // A negative result is cached like a positive one, so an absent server costs one check per
    // period instead of a delay on every commit.
    bool ready = false;
    try {
      const memory::V6Config config = memory::V6Config::load();
      OllamaCheckOptions check{.ollama_url = memory::llm::OLLAMA_BASE(),
                               .configured_model = config.judge_model,
                               .timeout = 1.5};
      const OllamaHealth health = options_.check ? options_.check(check)
                                                 : core::pricing::check_ollama_sync(check);
      const auto& names = health.installed_models;
      // The check is given only the judge model, so the embedding model is looked up separately,
      // by its exact name in the installed list.
      ready = health.status == OllamaStatus::READY &&
              std::find(names.begin(), names.end(), config.embed_model) != names.end();
    } catch (const std::exception&) {
      ready = false;
    }
    std::lock_guard lock(mutex_);
    ok_ = ready;
    at_ = now;
    return ok_;
  }

 private:
  double monotonic() const {
    if (options_.monotonic) return options_.monotonic();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  IngestRoutesOptions options_;
  std::mutex mutex_;
  bool ok_ = false;
  // Far enough back that the first request probes whatever the clock's origin.
  double at_ = -1e18;
};

/// "items.3.importance" -> ["body", "items", 3, "importance"].
json error_loc(const std::string& loc) {
  json out = json::array({"body"});
  std::size_t start = 0;
  // For "items.3.importance" the dots at 5 and 7 end "items" and "3"; the last part ends at the
  // size, 18, and start becomes 19, which stops the loop. An empty location yields just ["body"].
  while (start <= loc.size()) {
    const std::size_t dot = std::min(loc.find('.', start), loc.size());
    const std::string part = loc.substr(start, dot - start);
    if (!part.empty()) {
      const bool digits = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
      // At most nine digits are converted, which cannot overflow; a longer run of digits stays
      // text.
      if (digits && part.size() < 10) out.push_back(std::stoll(part));
      else out.push_back(part);
    }
    start = dot + 1;
  }
  return out;
}

/// What an envelope's text may hold, bounded while it is read.
constexpr common::JsonBounds kEnvelopeBounds{.max_values = ingest::_MAX_JSON_VALUES,
                                             .max_string_bytes = ingest::_MAX_JSON_STRING_BYTES};

/// The envelope of the request, or the 422 of what does not validate.
ingest::IngestEnvelope read_envelope(RouteCall& call) {
  try {
    nlohmann::ordered_json body = common::parse_json_bounded(call.raw_body, kEnvelopeBounds);
    // Frees the raw text before the envelope is built, so a large request is not held as text,
    // JSON and envelope at once. The body can therefore be read only once per call.
    std::string().swap(call.raw_body);
    return ingest::IngestEnvelope::from_json(body);
  } catch (const ingest::EnvelopeValidationError& e) {
    // Every validation error is reported, not just the first. Other exceptions, such as those of
    // the bounded parser, are not translated here.
    std::vector<core::api::ValidationIssue> issues;
    for (const auto& err : e.errors()) issues.push_back({"value_error", error_loc(err.loc), err.msg, nullptr, nullptr});
    throw core::api::RequestValidationError(std::move(issues));
  }
}

json ingest_v0(core::Connection& conn, const ingest::IngestEnvelope& envelope, ModelProbe& probe) {
  try {
    const memory::V6Config config = memory::V6Config::load();
    ingest::CommitOptions options;
    // Only a pointer is stored: config must outlive both the recovery and the commit below, which
    // is why it is a local of this block.
    options.config = &config;
    if (probe.up()) {
      options.embed_fn = memory::llm::make_embed_fn(config);
      options.judge_fn = memory::llm::make_judge_fn(config);
      options.triple_fn = memory::llm::make_llm_fn(config);
    }
    // With no product configured, no recovery is attempted. Otherwise each request first works on
    // at most 10 pending envelopes, and an exception from that step ends the request before its
    // own envelope is committed.
    options.governance_product = governance_outbox::governance_product_from_env();
    if (options.governance_product) {
      options.governance_max_undelivered = governance_outbox::governance_max_undelivered_from_env();
      // One damaged journal must not block every later write: it is skipped
      // with a warning naming it and stays pending.
      ingest::RecoveryOptions recovery{.commit = options, .limit = 10, .skip_unreadable_journals = true};
      ingest::recover_pending_envelopes(conn, recovery);
    }
    const ingest::IngestAck ack = ingest::commit_envelope(conn, envelope, options);
    json out;
    out["status"] = "committed";
    out["ack"] = ack.to_dict();
    return out;
  } catch (const std::exception& e) {
    log()->warn("ingest/v0 failed: {}", e.what());
    return error_reply(e.what());
  }
}

json ingest_v0_ack(core::Connection& conn, const std::string& envelope_id) {
  try {
    const auto ack = ingest::get_ack(conn, envelope_id);
    json out;
    if (!ack) {
      // An unknown id is an ordinary answer that echoes the id, distinct from "error", which means
      // the read itself failed.
      out["status"] = "not_found";
      out["envelope_id"] = envelope_id;
      return out;
    }
    out["status"] = "committed";
    out["ack"] = ack->to_dict();
    return out;
  } catch (const std::exception& e) {
    log()->warn("ingest/v0 ack read failed: {}", e.what());
    return error_reply(e.what());
  }
}

json ingest_v0_chain(core::Connection& conn, const std::string& project_id) {
  try {
    json out;
    out["status"] = "ok";
    out["chain"] = ingest::verify_ack_chain(conn, project_id).to_dict();
    return out;
  } catch (const std::exception& e) {
    log()->warn("ingest/v0 chain verify failed: {}", e.what());
    return error_reply(e.what());
  }
}

}  // namespace

void _register_ingest(core::api::CoreApp& app, const IngestRoutesOptions& options) {
  // Shared by the handler, so all POST requests of this application use one cache and it lives as
  // long as the route.
  auto probe = std::make_shared<ModelProbe>(options);

  // No declared fields: the binder refuses what is not a JSON object, the
  // envelope's own rules do the rest (strictly, unknown keys included).
  core::api::Route post{.method = "POST", .path = "/ingest/v0", .name = "ingest_v0", .uses_conn = true};
  post.body = std::vector<core::api::Field>{};
  // read_envelope parses the text itself, so the raw body has to be kept; the same bounds apply to
  // the binder and to that second parse.
  post.keeps_raw_body = true;
  post.body_bounds = kEnvelopeBounds;
  post.plain = [probe](RouteCall& call) -> core::api::Reply {
    // Validation comes before call.db(), so a refused envelope does not reach the database.
    const ingest::IngestEnvelope envelope = read_envelope(call);
    return ingest_v0(call.db(), envelope, *probe);
  };
  app.add_route(std::move(post));

  core::api::Route ack{
      .method = "GET", .path = "/ingest/v0/envelope/{envelope_id}", .name = "ingest_v0_ack", .uses_conn = true};
  ack.plain = [](RouteCall& call) -> core::api::Reply {
    return ingest_v0_ack(call.db(), common::net::find_param(call.path_params, "envelope_id").value_or(""));
  };
  app.add_route(std::move(ack));

  core::api::Route chain{.method = "GET", .path = "/ingest/v0/chain", .name = "ingest_v0_chain", .uses_conn = true};
  chain.query = {{.name = "project_id", .type = FieldType::String, .default_value = "default"}};
  chain.plain = [](RouteCall& call) -> core::api::Reply {
    return ingest_v0_chain(call.db(), call.query["project_id"].get<std::string>());
  };
  app.add_route(std::move(chain));
}

}  // namespace engine::overlay
