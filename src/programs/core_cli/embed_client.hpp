// The embedding requests of the whole-project ingest: one POST of a batch of
// chunk texts to the local Ollama server's embed route (the address of
// $TY_OLLAMA_URL, else $OLLAMA_BASE_URL, else loopback port 11434).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace programs::core_cli {

/// Chunk texts per embedding request.
inline constexpr std::size_t EMBED_BATCH = 8;
/// The only vector length that is stored.
inline constexpr std::size_t EMBED_DIM = 768;

/// One vector as the server sent it (a JSON array of numbers; its length is
/// not checked here).
using Embedding = nlohmann::json;

/// The base address whose embed route is called (also named in the ingest
/// hint), without a trailing "/".
std::string ollama_base_url();

/// Sends {"model": "nomic-embed-text", "input": texts} and returns one
/// vector per text in order, or nullopt on any failure (unreachable, time-out
/// per step of `timeout_s`, a status outside 2xx, a body that is not a JSON
/// object, no "embeddings" or another number of them), each logged as one
/// warning of the logger "quillmere.cli.ingest". Never throws.
std::optional<std::vector<Embedding>> _embed_batch(const std::vector<std::string>& texts, double timeout_s = 60.0);

/// The vector as the vector table takes it: "[a, b, ...]", each number in
/// its shortest round-trip form (integers as integers).
std::string embedding_json_text(const Embedding& vector);

}  // namespace programs::core_cli
