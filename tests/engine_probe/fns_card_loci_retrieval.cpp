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
//
// `retrieve` takes "question" and every named argument of retrieval by its
// name ("namespace" for the namespace; absent ones keep their defaults),
// needs --db (it applies no schema), decides through --decisions when
// given, else through this machine's decision engine, and answers
// {"result": packet or error, "embed_calls", "rerank_calls"}. A reranker is
// scripted by "reranker": {"scores": {quote: score} (default 0.0 for other
// quotes; a score may be "NaN"), "raise": message}; each call is recorded
// as {"question", "quotes"}.
#include <map>
#include <memory>
#include <set>
#include <span>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine_probe/probe.hpp"
#include "engine_probe/card_loci_probe.hpp"
#include "engine_probe/scripted_embedder.hpp"
#include "engine_probe/state_probe.hpp"
#include "engine/errors.hpp"
#include "engine/memory/recall/card_loci/ranking.hpp"
#include "engine/memory/recall/card_loci/retrieval.hpp"

namespace {

using engine_probe::arg_value;
using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace cl = engine::memory::card_loci;
namespace si = engine::memory::state_index;

// A type of its own lets keyed tell an absent evidence member from other std::out_of_range errors,
// such as one from a container's at(), which pass through it untouched.
class MissingKey : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

template <class F>
Json keyed(F&& f) {
  // A catch for MissingKey alone means BadArgument and engine errors still travel on to the
  // caller. The text from what() already carries its single quotes, so a row without source_ref
  // answers with the message "'source_ref'".
  try {
    return f();
  } catch (const MissingKey& e) {
    return Json{{"error", "KeyError"}, {"message", e.what()}};
  }
}

// Null reads as an empty string, text stays as it is, and other JSON goes through its serialised
// form, so the number 7 becomes "7".
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return common::dumps(v);
}

// Which keys a function requires; the rest default.
std::string member(const Json& row, const char* name, const std::set<std::string>& required) {
  const auto it = row.find(name);
  // Presence is what counts, not content: a required member set to null passes this check and
  // reads as "". An optional member that is absent gives the same "", so the record can't tell the
  // two apart.
  if (it == row.end()) {
    if (required.contains(name)) throw MissingKey("'" + std::string(name) + "'");
    return "";
  }
  return text_of(*it);
}

const std::set<std::string> kRecordKeys{"evidence_id", "evidence_hash",     "source_ref", "source_hash",
                                        "source_quote", "extractor_version", "observed_at"};
// evidence_id is not in this set, so rows for _unique_surface_rows may come without one.
const std::set<std::string> kSpanKeys{"source_hash", "source_ref", "source_quote"};

std::vector<si::SurfaceEvidenceRecord> rows_of(const Json& a, const std::set<std::string>& required) {
  const Json& list = arg_value(a, "rows");
  if (!list.is_array()) throw BadArgument("rows must be a list");
  std::vector<si::SurfaceEvidenceRecord> out;
  for (const Json& r : list) {
    if (!r.is_object()) throw BadArgument("a row must be an object");
    si::SurfaceEvidenceRecord row;
    // The order of these reads decides which name is reported when a row lacks several required
    // members. With kRecordKeys, a row without evidence_hash and source_ref answers
    // "'evidence_hash'". Rows are read in list order, so the first incomplete row ends the
    // conversion.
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
    // contains has to come first, because operator[] on a const JSON object has no defined result
    // for a key that is absent.
    row.promoted = r.contains("promoted") && common::is_set(r["promoted"]);
    out.push_back(std::move(row));
  }
  return out;
}

// Absent and null both give an empty map, and _semantic_scores below uses that emptiness to decide
// whether rows need an evidence_id. Something other than an object is a BadArgument.
cl::EmbeddingMap embeddings_of(const Json& a) {
  cl::EmbeddingMap out;
  if (!a.contains("embeddings") || a["embeddings"].is_null()) return out;
  if (!a["embeddings"].is_object()) throw BadArgument("embeddings must be an object");
  for (const auto& [id, vec] : a["embeddings"].items()) out[id] = engine_probe::vector_arg(vec, "embeddings");
  return out;
}

// Keeps "no vector given" (nullopt, for absent or null) apart from a vector that was given, even
// an empty one.
std::optional<std::vector<double>> query_embedding_of(const Json& a) {
  if (!a.contains("query_embedding") || a["query_embedding"].is_null()) return std::nullopt;
  const Json& list = a["query_embedding"];
  if (!list.is_array()) throw BadArgument("query_embedding must be a list");
  std::vector<double> out;
  for (const Json& x : list) {
    std::optional<double> v;
    if (x.is_number() && !x.is_boolean()) v = x.get<double>();
    if (x.is_string()) v = common::parse_float(x.get<std::string>());
    // An element that can't be read becomes NaN instead of being dropped, so the vector keeps its
    // length and the other numbers keep their positions. [1, "2.5", "x"] becomes 1.0, 2.5, NaN;
    // true is not a number here and becomes NaN as well.
    out.push_back(v.value_or(std::numeric_limits<double>::quiet_NaN()));
  }
  return out;
}

// A missing score is written as null, which keeps it distinct from a real score of 0.
Json score_json(const std::optional<double>& s) { return s ? Json(*s) : Json(nullptr); }

// Runs f with the scripted embed function, or with the default one of ScriptedEmbedder when
// "embedder" is absent or null.
template <class F>
Json with_embedder(const Json& a, ProbeContext& ctx, F&& f) {
  // No "embedder" member: no embed callable at all.
  engine_probe::ScriptedEmbedder embedder;
  if (a.contains("embedder") && !a["embedder"].is_null())
    embedder = engine_probe::embedder_arg(a, ctx, engine::memory::LocalRuntimeConfig{});
  // f has to finish before the next statement copies the call record, or the calls made inside it
  // would be lost. Since keyed sits inside, a missing member becomes the "result" and embed_calls
  // is still answered beside it.
  Json result = keyed([&] { return f(embedder.fn); });
  return Json{{"result", std::move(result)}, {"embed_calls", *embedder.calls}};
}

// A probe is made known by constructing a namespace-scope ProbeRegistration with its name and
// handler; nothing else here refers to these objects. The name string is what identifies the
// function, not the variable.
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
    // The function hands back pointers into rows, so subtracting rows.data() gives the position in
    // the input: a pointer to the third record gives 2 and answers given[2]. This holds because
    // rows_of makes one record per list element in the same order. Answering from the given list
    // keeps members that SurfaceEvidenceRecord has no place for.
    for (const auto* row : cl::_unique_surface_rows(rows)) out.push_back(given[static_cast<std::size_t>(row - rows.data())]);
    return out;
  });
});

ProbeRegistration r_bm25("_bm25_scores", [](const Json& a, ProbeContext&) {
  const auto terms = arg_value(a, "query_terms").get<std::vector<std::string>>();
  const auto docs = arg_value(a, "documents").get<std::vector<std::vector<std::string>>>();
  const auto result = cl::_bm25_scores(terms, docs);
  Json rounded = Json::array();
  // The rounded list runs parallel to the raw scores, position by position. Rounding to 8 places
  // turns 0.123456789 into 0.12345679, which hides differences in the last binary digits while
  // "scores" still shows them.
  for (double s : result.scores) rounded.push_back(common::py_round(s, 8));
  return Json{{"scores", result.scores}, {"rounded", std::move(rounded)}, {"matches", result.matches}};
});

ProbeRegistration r_semantic("_semantic_scores", [](const Json& a, ProbeContext& ctx) {
  return with_embedder(a, ctx, [&](const engine::memory::llm::EmbedFn& fn) {
    const cl::EmbeddingMap embeddings = embeddings_of(a);
    // The embeddings must be read before the rows, because they settle what a row needs. With no
    // embeddings a row without evidence_id is accepted; with {"e1": [1, 0]} the same row answers a
    // KeyError.
    const auto rows = rows_of(a, embeddings.empty() ? std::set<std::string>{} : std::set<std::string>{"evidence_id"});
    std::vector<const si::SurfaceEvidenceRecord*> pointers;
    // The pointers refer to elements of rows, which is complete and const by now, so no
    // reallocation can move them. rows must stay alive until the scoring call returns.
    for (const auto& r : rows) pointers.push_back(&r);
    Json out = Json::array();
    for (const auto& s : cl::_semantic_scores(text_of(arg_value(a, "question")), pointers, fn, embeddings,
                                              query_embedding_of(a)))
      out.push_back(score_json(s));
    return out;
  });
});

ProbeRegistration r_rank("_rank_surface", [](const Json& a, ProbeContext& ctx) {
  return with_embedder(a, ctx, [&](const engine::memory::llm::EmbedFn& fn) {
    const auto rows = rows_of(a, kRecordKeys);
    const cl::EmbeddingMap embeddings = embeddings_of(a);
    cl::RankOptions options;
    options.embed_fn = fn;
    // options holds a pointer to the local map, not a copy, so embeddings has to outlive the
    // ranking call below.
    options.embeddings = &embeddings;
    // An absent member and an explicit null both end up as "", the first through the default given
    // to value() and the second through text_of. The two preferred_ members below behave alike.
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

namespace engine_probe {

// The scripted reranker of "reranker", recording its calls in `calls`.
engine::memory::card_loci::Reranker reranker_of(const Json& spec, std::shared_ptr<Json> calls) {
  // The returned function owns copies of the scores and the message, so spec need not outlive this
  // call. The call record is shared through the pointer, which is how the caller sees entries
  // added later.
  if (!spec.is_object()) throw BadArgument("reranker must be an object");
  std::map<std::string, double> scores;
  if (spec.contains("scores"))
    for (const auto& [quote, score] : spec["scores"].items())
      scores[quote] = score.is_string() ? common::parse_float(score.get<std::string>()).value_or(0.0) : score.get<double>();
  std::optional<std::string> raise;
  if (spec.contains("raise")) raise = spec["raise"].get<std::string>();
  return [scores, raise, calls](std::string_view question, std::span<const std::string> quotes) {
    // The call is recorded before the scripted failure is thrown, so a reranker that raises still
    // shows up in rerank_calls.
    calls->push_back(Json{{"question", question}, {"quotes", std::vector<std::string>(quotes.begin(), quotes.end())}});
    if (raise) throw engine::RuntimeError(*raise);
    std::vector<double> out;
    // Gives one score for each quote, in the order of the quotes. With scores {"a": 0.9}, the
    // quotes "a" and "b" give 0.9 and 0.0.
    for (const auto& q : quotes) out.push_back(scores.contains(q) ? scores.at(q) : 0.0);
    return out;
  };
}

// An absent member leaves the field untouched, so the default of RetrieveOptions stands. A value
// that can't convert to the field's type is reported as a BadArgument naming the member.
template <class T>
void take(const Json& a, const char* name, T& field) {
  const auto it = a.find(name);
  if (it == a.end()) return;
  try {
    field = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw BadArgument(std::string(name) + " has the wrong type");
  }
}

template <class T>
void take_opt(const Json& a, const char* name, std::optional<T>& field) {
  const auto it = a.find(name);
  if (it == a.end()) return;
  // Null and absent differ here: null clears the field, even if it has a default, while an absent
  // member keeps that default.
  if (it->is_null()) {
    field.reset();
    return;
  }
  // The value is read into a plain T first, so the optional is assigned after the conversion has
  // succeeded and keeps its old content when take throws.
  T value{};
  take(a, name, value);
  field = value;
}

// Fills in what plain JSON can express. The engine client, the rerank function and the embed
// function are left for the caller to set, as the retrieve probe does below.
cl::RetrieveOptions retrieve_options(const Json& a) {
  cl::RetrieveOptions o;
  take(a, "tenant_id", o.tenant_id);
  take(a, "project_id", o.project_id);
  take(a, "subject_principal_id", o.subject_principal_id);
  take(a, "channel_id", o.channel_id);
  take_opt(a, "actor_principal_id", o.actor_principal_id);
  take_opt(a, "namespace", o.namespace_);
  take(a, "enforce_membership", o.enforce_membership);
  take_opt(a, "embedding_model", o.embedding_model);
  take(a, "evidence_scope_complete", o.evidence_scope_complete);
  take(a, "retrieval_context", o.retrieval_context);
  take(a, "preferred_namespace", o.preferred_namespace);
  take(a, "preferred_conversation_id", o.preferred_conversation_id);
  take(a, "observed_before", o.observed_before);
  o.query_embedding = query_embedding_of(a);
  take(a, "reranker_version", o.reranker_version);
  take(a, "rerank_candidate_k", o.rerank_candidate_k);
  take(a, "rerank_location_k", o.rerank_location_k);
  take(a, "packer_enabled", o.packer_enabled);
  take(a, "packer_max_sessions", o.packer_max_sessions);
  take(a, "packer_budget_tokens", o.packer_budget_tokens);
  take(a, "packer_min_chunks", o.packer_min_chunks);
  take(a, "packer_max_chunks", o.packer_max_chunks);
  take(a, "packer_query_routing", o.packer_query_routing);
  take_opt(a, "query_type_hint", o.query_type_hint);
  take(a, "top_k", o.top_k);
  take(a, "max_context_chars", o.max_context_chars);
  take_opt(a, "product", o.product);
  take_opt(a, "min_rerank_score", o.min_rerank_score);
  take_opt(a, "min_lexical_score", o.min_lexical_score);
  take_opt(a, "min_semantic_score", o.min_semantic_score);
  take_opt(a, "packer_session_fraction", o.packer_session_fraction);
  take_opt(a, "packer_semantic_margin", o.packer_semantic_margin);
  take_opt(a, "packer_chronological", o.packer_chronological);
  return o;
}

}  // namespace engine_probe

namespace {

using engine_probe::reranker_of;
using engine_probe::retrieve_options;

ProbeRegistration r_retrieve("retrieve", [](const Json& a, ProbeContext& ctx) {
  cl::RetrieveOptions options = retrieve_options(a);
  options.engine_client = ctx.decision_client();
  // Created even without a reranker, so rerank_calls is then answered as an empty list.
  auto rerank_calls = std::make_shared<Json>(Json::array());
  if (a.contains("reranker") && !a["reranker"].is_null()) options.rerank_fn = reranker_of(a["reranker"], rerank_calls);
  const std::string question = text_of(a.value("question", Json("")));
  Json answer = with_embedder(a, ctx, [&](const engine::memory::llm::EmbedFn& fn) {
    // The embed function exists only inside with_embedder, so it is put into the options here,
    // just before retrieval reads them.
    options.embed_fn = fn;
    return engine_probe::state_probe::kept_kinds([&]() -> Json {
      // Catching these two errors inside the callback makes them the "result" of the answer, so
      // the embed and rerank calls made before the failure are still reported.
      try {
        return cl::retrieve(ctx.db(), question, options).to_json();
      } catch (const cl::CardLociError& e) {
        return Json{{"error", "CardLociError"}, {"message", e.what()}};
      } catch (const engine::OverflowError& e) {
        return Json{{"error", "OverflowError"}, {"message", e.what()}};
      }
    });
  });
  // Copied after retrieval has ended, because the reranker appends to this shared list while
  // retrieval runs.
  answer["rerank_calls"] = *rerank_calls;
  return answer;
});

}  // namespace
