// Card and loci retrieval: ranking (`_normalise`, `_tokens`,
// `_unique_surface_rows`, `_bm25_scores`, `_semantic_scores`,
// `_rank_surface`; the tokens as "card_loci._tokens", since the answer
// evidence has its own) and packet retrieval (`retrieve`).
//
// An evidence row is an object with the members `list_surface_evidence`
// lists; `evidence_id`, `evidence_hash`, `source_ref`, `source_hash`,
// `source_quote`, `extractor_version` and `observed_at` must be present
// where the function reads them (a missing one answers {"error":
// "KeyError", "message": "'<name>'"}), the others default to "" and
// `promoted` to false (judged by its truth value). Rows the functions hand
// back are the rows as given. "embeddings" maps evidence ids to vectors;
// "query_embedding" is a list of numbers or numeric texts (anything else
// counts as an unusable vector, as the scripting world's conversion
// failure does). Embedding functions take "embedder"
// (engine_probe/scripted_embedder.hpp) and answer "embed_calls" beside the
// result.
#include <set>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine_probe/probe.hpp"
#include "engine_probe/scripted_embedder.hpp"
#include "engine_probe/state_probe.hpp"
#include "tessary_orvo/errors.hpp"
#include "tessary_orvo/memory/card_loci/ranking.hpp"

namespace {

using engine_probe::arg_value;
using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace cl = tessary_orvo::memory::card_loci;
namespace si = tessary_orvo::memory::state_index;

class MissingKey : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

template <class F>
Json keyed(F&& f) {
  try {
    return f();
  } catch (const MissingKey& e) {
    return Json{{"error", "KeyError"}, {"message", e.what()}};
  }
}

std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return common::dumps(v);
}

// Which keys a function requires; the rest default.
std::string member(const Json& row, const char* name, const std::set<std::string>& required) {
  const auto it = row.find(name);
  if (it == row.end()) {
    if (required.contains(name)) throw MissingKey("'" + std::string(name) + "'");
    return "";
  }
  return text_of(*it);
}

const std::set<std::string> kRecordKeys{"evidence_id", "evidence_hash",     "source_ref", "source_hash",
                                        "source_quote", "extractor_version", "observed_at"};
const std::set<std::string> kSpanKeys{"source_hash", "source_ref", "source_quote"};

std::vector<si::SurfaceEvidenceRecord> rows_of(const Json& a, const std::set<std::string>& required) {
  const Json& list = arg_value(a, "rows");
  if (!list.is_array()) throw BadArgument("rows must be a list");
  std::vector<si::SurfaceEvidenceRecord> out;
  for (const Json& r : list) {
    if (!r.is_object()) throw BadArgument("a row must be an object");
    si::SurfaceEvidenceRecord row;
    row.evidence_id = member(r, "evidence_id", required);
    row.evidence_hash = member(r, "evidence_hash", required);
    row.source_ref = member(r, "source_ref", required);
    row.source_hash = member(r, "source_hash", required);
    row.source_quote = member(r, "source_quote", required);
    row.extractor_version = member(r, "extractor_version", required);
    row.observed_at = member(r, "observed_at", required);
    row.valid_from = member(r, "valid_from", required);
    row.conversation_id = member(r, "conversation_id", required);
    row.session_id = member(r, "session_id", required);
    row.turn_id = member(r, "turn_id", required);
    row.namespace_ = member(r, "namespace", required);
    row.entity = member(r, "entity", required);
    row.predicate = member(r, "predicate", required);
    row.promoted = r.contains("promoted") && common::is_set(r["promoted"]);
    out.push_back(std::move(row));
  }
  return out;
}

cl::EmbeddingMap embeddings_of(const Json& a) {
  cl::EmbeddingMap out;
  if (!a.contains("embeddings") || a["embeddings"].is_null()) return out;
  if (!a["embeddings"].is_object()) throw BadArgument("embeddings must be an object");
  for (const auto& [id, vec] : a["embeddings"].items()) out[id] = engine_probe::vector_arg(vec, "embeddings");
  return out;
}

std::optional<std::vector<double>> query_embedding_of(const Json& a) {
  if (!a.contains("query_embedding") || a["query_embedding"].is_null()) return std::nullopt;
  const Json& list = a["query_embedding"];
  if (!list.is_array()) throw BadArgument("query_embedding must be a list");
  std::vector<double> out;
  for (const Json& x : list) {
    std::optional<double> v;
    if (x.is_number() && !x.is_boolean()) v = x.get<double>();
    if (x.is_string()) v = common::parse_float(x.get<std::string>());
    out.push_back(v.value_or(std::numeric_limits<double>::quiet_NaN()));
  }
  return out;
}

Json score_json(const std::optional<double>& s) { return s ? Json(*s) : Json(nullptr); }

template <class F>
Json with_embedder(const Json& a, ProbeContext& ctx, F&& f) {
  // No "embedder" member: no embed callable at all.
  engine_probe::ScriptedEmbedder embedder;
  if (a.contains("embedder") && !a["embedder"].is_null())
    embedder = engine_probe::embedder_arg(a, ctx, tessary_orvo::memory::LocalRuntimeConfig{});
  Json result = keyed([&] { return f(embedder.fn); });
  return Json{{"result", std::move(result)}, {"embed_calls", *embedder.calls}};
}

ProbeRegistration r_normalise("_normalise", [](const Json& a, ProbeContext&) {
  const Json& v = arg_value(a, "value");
  return Json(cl::_normalise(text_of(v)));
});

ProbeRegistration r_tokens("card_loci._tokens", [](const Json& a, ProbeContext&) {
  return Json(cl::_tokens(text_of(arg_value(a, "value"))));
});

ProbeRegistration r_unique("_unique_surface_rows", [](const Json& a, ProbeContext&) {
  return keyed([&] {
    const auto rows = rows_of(a, kSpanKeys);
    const Json& given = a["rows"];
    Json out = Json::array();
    for (const auto* row : cl::_unique_surface_rows(rows)) out.push_back(given[static_cast<std::size_t>(row - rows.data())]);
    return out;
  });
});

ProbeRegistration r_bm25("_bm25_scores", [](const Json& a, ProbeContext&) {
  const auto terms = arg_value(a, "query_terms").get<std::vector<std::string>>();
  const auto docs = arg_value(a, "documents").get<std::vector<std::vector<std::string>>>();
  const auto result = cl::_bm25_scores(terms, docs);
  Json rounded = Json::array();
  for (double s : result.scores) rounded.push_back(common::py_round(s, 8));
  return Json{{"scores", result.scores}, {"rounded", std::move(rounded)}, {"matches", result.matches}};
});

ProbeRegistration r_semantic("_semantic_scores", [](const Json& a, ProbeContext& ctx) {
  return with_embedder(a, ctx, [&](const tessary_orvo::memory::llm::EmbedFn& fn) {
    const cl::EmbeddingMap embeddings = embeddings_of(a);
    const auto rows = rows_of(a, embeddings.empty() ? std::set<std::string>{} : std::set<std::string>{"evidence_id"});
    std::vector<const si::SurfaceEvidenceRecord*> pointers;
    for (const auto& r : rows) pointers.push_back(&r);
    Json out = Json::array();
    for (const auto& s : cl::_semantic_scores(text_of(arg_value(a, "question")), pointers, fn, embeddings,
                                              query_embedding_of(a)))
      out.push_back(score_json(s));
    return out;
  });
});

ProbeRegistration r_rank("_rank_surface", [](const Json& a, ProbeContext& ctx) {
  return with_embedder(a, ctx, [&](const tessary_orvo::memory::llm::EmbedFn& fn) {
    const auto rows = rows_of(a, kRecordKeys);
    const cl::EmbeddingMap embeddings = embeddings_of(a);
    cl::RankOptions options;
    options.embed_fn = fn;
    options.embeddings = &embeddings;
    options.semantic_query = text_of(a.value("semantic_query", Json("")));
    options.query_embedding = query_embedding_of(a);
    options.preferred_namespace = text_of(a.value("preferred_namespace", Json("")));
    options.preferred_conversation_id = text_of(a.value("preferred_conversation_id", Json("")));
    const auto ranked = cl::_rank_surface(text_of(arg_value(a, "question")), rows, options);
    Json records = Json::array();
    for (const auto& r : ranked.records) records.push_back(r.to_json());
    return Json{{"records", std::move(records)}, {"query_terms", ranked.query_terms}};
  });
});

}  // namespace
