#include "programs/core_cli/embed_client.hpp"

#include <chrono>
#include <stdexcept>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/storage/ollama_embed.hpp"

namespace programs::core_cli {

namespace {
constexpr const char* kUrlSuffix = "/api/embed";
}

std::string ollama_base_url() {
  std::string url = core::storage::ollama_embed_url();
  return url.substr(0, url.size() - std::string_view(kUrlSuffix).size());
}

std::optional<std::vector<Embedding>> _embed_batch(const std::vector<std::string>& texts, double timeout_s) {
  auto log = common::named_logger("quillmere.cli.ingest");
  try {
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_s * 1000));
    const auto reply = core::storage::http_post_json(core::storage::ollama_embed_url(), core::storage::embed_request_body(texts), timeout, {});
    if (reply.status < 200 || reply.status > 299)
      throw std::runtime_error("HTTP Error " + std::to_string(reply.status));
    const auto body = nlohmann::ordered_json::parse(reply.body);
    if (!body.is_object()) throw std::runtime_error("answer is not a JSON object");
    const auto it = body.find("embeddings");
    if (it == body.end() || it->is_null() || (it->is_array() && it->size() != texts.size())) {
      log->warn("ollama embed returned unexpected shape: {}", common::py_repr(body));
      return std::nullopt;
    }
    if (!it->is_array()) throw std::runtime_error("\"embeddings\" has no length");
    std::vector<Embedding> out;
    out.reserve(it->size());
    for (const auto& v : *it) out.emplace_back(v);
    return out;
  } catch (const std::exception& e) {
    log->warn("ollama embed failed: {}", e.what());
    return std::nullopt;
  }
}

std::string embedding_json_text(const Embedding& vector) {
  std::string out = "[";
  bool first = true;
  for (const auto& x : vector) {
    if (!first) out += ", ";
    first = false;
    if (x.is_number_integer()) {
      out += x.dump();
    } else {
      out += common::float_repr(x.get<double>());
    }
  }
  return out + "]";
}

}  // namespace programs::core_cli
