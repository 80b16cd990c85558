// Brings the code recall's embedding model back into the local model
// server's memory, beside the request path and never on it: a block built
// while the model is not resident goes without embeddings (the request
// never waits for a load), and this starts one load of the model in the
// background so that the next question finds it. The load is one embedding
// request with the callables' keep-alive; one runs at a time, and a failed
// one (the model not installed, the server away) is not tried again for
// core::pricing::EmbeddingModelStatus::RETRY_AFTER. What happens is kept on
// core::pricing::EMBEDDING_MODEL_STATUS() for the health and indexing
// pages. Nothing is ever pulled.
//
// Thread-safe.
#pragma once

#include <string>

namespace engine::memory::llm {

/// Starts loading `model` at `base_url` on a detached thread unless a load
/// runs or failed recently; returns at once. Never throws.
void bring_back_embedding_model(const std::string& model, const std::string& base_url);

/// Loads `model` at `base_url` now, on the caller's thread (what the
/// background job runs), and records the outcome. Never throws.
void load_embedding_model(const std::string& model, const std::string& base_url);

}  // namespace engine::memory::llm
