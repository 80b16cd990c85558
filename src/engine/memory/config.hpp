// The memory engine's configuration record: switches of local processing
// steps, local model and prompt choices, token budgets and performance
// limits, each with a built-in default. It is built with its defaults,
// for a product profile (`for_product`), or from quillmere_v6.toml on top of
// the profile's values (`load`). Policy thresholds belong to the remote
// decision service and are not configured here.
//
// Every field is declared once, in QS_LOCAL_RUNTIME_FIELDS below: that one
// table gives the record its members and defaults and gives the file loader
// its allow-list (runtime_fields()).
//
// A record is a plain value owned by whoever obtained it: changing one never
// changes another; nothing is cached and the file is read anew at each load.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace engine::memory {

// X(type, field, default) in declaration order.
#define QS_LOCAL_RUNTIME_FIELDS(X)                                          \
  X(std::string, product_profile, "basal")                                  \
  X(bool, scrivan_exact_test_context_on, false)                             \
  X(bool, scrivan_witness_edits_on, false)                                  \
  X(bool, scrivan_speculative_tests_on, false)                              \
  X(bool, assertions_on, true)                                              \
  X(bool, infer_check_on, false)                                            \
  X(bool, retain_all_turns, false)                                          \
  X(bool, relation_typing, false)                                           \
  X(bool, entity_canonicalization, false)                                   \
  X(bool, world_scoping, false)                                             \
  X(bool, strict_object_supersede, true)                                    \
  X(bool, no_resurrect_superseded, false)                                   \
  X(bool, revert_handling, false)                                           \
  X(bool, soft_supersession_guard, false)                                   \
  X(bool, quarantine_unverified, false)                                     \
  X(bool, multi_value_extraction, false)                                    \
  X(bool, sketch_on, false)                                                 \
  X(bool, text_gate_retain_all, false)                                      \
  X(bool, cosine_auto_dup, false)                                           \
  X(std::int64_t, candidate_scan_limit, 8)                                  \
  X(bool, audit_mode, false)                                                \
  X(bool, pack_line_ids, false)                                             \
  X(bool, historical_grounding, true)                                       \
  X(bool, embedding_quantization, false)                                    \
  X(bool, code_chunk_bands_on, false)                                       \
  X(std::int64_t, pack_total_budget, 1800)                                  \
  X(bool, enable_state_index, false)                                        \
  X(bool, enable_rung3_structured, false)                                   \
  X(bool, enable_card_loci_memory, false)                                   \
  X(bool, enable_card_loci_packer, false)                                   \
  X(bool, enable_card_loci_query_router, false)                             \
  X(bool, enable_card_loci_reranker, false)                                 \
  X(std::int64_t, card_loci_packer_max_sessions, 6)                         \
  X(std::int64_t, card_loci_packer_max_chunks, 10)                          \
  X(std::int64_t, card_loci_packer_min_chunks, 4)                           \
  X(std::int64_t, card_loci_packer_budget_tokens, 4000)                     \
  X(std::int64_t, card_loci_rerank_candidate_k, 64)                         \
  X(std::int64_t, card_loci_rerank_location_k, 8)                           \
  X(std::string, card_loci_reranker_version, "card-loci-rerank/v1")         \
  X(std::string, card_loci_embedding_model, "text-embedding-3-small")       \
  X(bool, semantic_disagreement_routing_on, false)                          \
  X(double, semantic_disagreement_min_score, 0.95)                          \
  X(bool, verify_on, true)                                                  \
  X(bool, staleness_verify_on, true)                                        \
  X(std::string, verify_grounding, "soft")                                  \
  X(bool, dependency_staleness_propagation, false)                          \
  X(bool, dependency_staleness_respects_change_class, false)                \
  X(bool, pack_dedup_assertion_sources, false)                              \
  X(bool, propose_matrix_cache, false)                                      \
  X(std::int64_t, propose_matrix_cache_max_mb, 512)                         \
  X(bool, propose_vectorized, true)                                         \
  X(bool, propose_fts_df_prune, true)                                       \
  X(std::int64_t, propose_fts_df_budget, 4096)                              \
  X(std::int64_t, propose_fts_min_keep, 1)                                  \
  X(std::int64_t, recall_chunk_turns, 2)                                    \
  X(std::int64_t, recall_subturn_split_chars, 1000)                         \
  X(bool, recall_session_mode, false)                                       \
  X(std::int64_t, recall_sessions_top, 15)                                  \
  X(std::int64_t, recall_chunk_budget_tokens, 7000)                         \
  X(bool, recall_date_filter, true)                                         \
  X(bool, recall_neighbor_expand, false)                                    \
  X(std::int64_t, recall_neighbor_radius, 1)                                \
  X(bool, recall_adaptive_breadth, false)                                   \
  X(std::int64_t, recall_gap_min_sessions, 3)                               \
  X(std::int64_t, recall_gap_max_sessions, 15)                              \
  X(bool, recall_coverage_inject, false)                                    \
  X(std::int64_t, recall_coverage_df_cap, 8)                                \
  X(std::int64_t, recall_coverage_max_extra, 8)                             \
  X(bool, recall_timeline_header, false)                                    \
  X(bool, recall_structural_scoped, false)                                  \
  X(bool, recall_pair_anchor, false)                                        \
  X(bool, recall_contradiction_template, false)                             \
  X(bool, recall_question_head_summarization, true)                         \
  X(std::int64_t, recall_midn_budget_tokens, 0)                             \
  X(bool, recall_layer_on, false)                                           \
  X(bool, code_chunk_index_on, true)                                        \
  X(std::int64_t, code_chunk_top_k, 6)                                      \
  X(bool, temporal_read_mode, false)                                        \
  X(bool, pack_original_assertion_text, false)                              \
  X(bool, resurrection_on, true)                                            \
  X(bool, logic_staleness_warning, true)                                    \
  X(bool, epistemic_tags, false)                                            \
  X(bool, prompt_preference_aware, true)                                    \
  X(bool, prompt_advice_aware, true)                                        \
  X(bool, prompt_recency_aware, true)                                       \
  X(bool, prompt_uncertainty_veto, true)                                    \
  X(bool, prompt_extract_first, false)                                      \
  X(std::int64_t, sketch_dim, 4096)                                         \
  X(std::int64_t, sketch_k, 4)                                              \
  X(std::int64_t, sketch_seed, 0)                                           \
  X(std::int64_t, max_candidates_per_chunk, 12)                             \
  X(std::string, extract_prompt, "extract_v1.md")                           \
  X(std::string, extract_triple_prompt, "extract_triple_v1.md")             \
  X(std::string, extract_triples_prompt, "extract_triples_v1.md")           \
  X(std::string, extract_nl_triples_prompt, "extract_nl_triples_v1.md")     \
  X(std::string, embed_model, "nomic-embed-text")                           \
  X(std::int64_t, embed_dim, 768)                                           \
  X(std::string, extractor_model, "qwen2.5-coder:7b")                       \
  X(std::string, judge_model, "qwen2.5-coder:7b")                           \
  X(double, llm_temperature, 0.0)                                           \
  X(std::string, oracle_python, "/usr/bin/python3")

/// The engine configuration record (101 fields). `oracle_python` is the
/// interpreter the property-test oracle runs (a fixed path, never looked up). Built without arguments it
/// holds the built-in defaults: no file is read and no profile applied.
struct LocalRuntimeConfig {
#define QS_DECLARE_FIELD(type, field, default_value) type field = default_value;
  QS_LOCAL_RUNTIME_FIELDS(QS_DECLARE_FIELD)
#undef QS_DECLARE_FIELD

  /// A new record for the profile: `product` as given (normalised by the
  /// profile lookup, anything invalid meaning basal), or the selected
  /// profile when nullopt. Copies the profile's capability defaults and, for
  /// dialex, applies its recall preset. Throws only what the profile
  /// selection throws (a marker that is not UTF-8).
  static LocalRuntimeConfig for_product(std::optional<std::string_view> product = std::nullopt);

  /// The selected profile's record with quillmere_v6.toml applied: the file's
  /// [product] profile takes part in the selection, then keys of the tables
  /// [flags], [thresholds], [extractor], [embedder] and [models] that name a
  /// field set it (a later table wins). A missing, unreadable or invalid file
  /// gives for_product(). Unknown keys, tables and top-level keys are
  /// ignored; so is a value whose TOML type cannot hold the field's type (an
  /// integer sets a bool field by its truth value and a real field; a float
  /// with an integral value sets an integer field).
  /// Throws ValueError when [product] or a field table is present, not
  /// empty, and not a table.
  static LocalRuntimeConfig load();

  bool operator==(const LocalRuntimeConfig&) const = default;
};

/// The engine configuration under the name the core API, the memory kernel
/// and the command line use. Adds no fields; its factories return V6Config.
struct V6Config : LocalRuntimeConfig {
  static V6Config for_product(std::optional<std::string_view> product = std::nullopt);
  static V6Config load();
};

/// The engine configuration file's name in the configuration directory.
inline constexpr std::string_view ENGINE_CONFIG_FILENAME = "quillmere_v6.toml";

/// One field of the record: its name and member pointer, in declaration order.
struct RuntimeField {
  using Member = std::variant<bool LocalRuntimeConfig::*, std::int64_t LocalRuntimeConfig::*,
                              double LocalRuntimeConfig::*, std::string LocalRuntimeConfig::*>;
  std::string_view name;
  Member member;
};

/// All fields, in declaration order: the loader's allow-list.
const std::array<RuntimeField, 101>& runtime_fields();

}  // namespace engine::memory
