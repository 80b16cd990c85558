// Card and loci: the constants, canonical JSON, hashes and times (prefixed
// "card_loci." where another area has the name), packets stamped and
// verified, source segmentation and ingest, and the evidence embedding
// index. Database functions need --db; the writers apply both schemas
// first, as the memory kernel does before each call.
//
// A source is an object of SourceMemory's fields by name ("namespace" for
// the namespace); "observed_at" may be absent or null. A packet is an
// object of some of ConversationalMemoryPacket's fields (the rest keep
// their defaults); evidence items and the witness are their own field
// mappings. Any call takes "count_statements": true and then answers
// {"result": ..., "statements": n} (SQL statements the call ran on --db,
// trigger bodies not counted). Errors keep their kind: CardLociError,
// StateIndexError, StateIdentityError, OverflowError, RuntimeError (the
// embedder's), IntegrityError, OperationalError ... Functions that embed
// take "embedder" (engine_probe/scripted_embedder.hpp) and answer
// "embed_calls" beside the result.
#include <sqlite3.h>

#include <algorithm>

#include "common/json_text.hpp"
#include "engine_probe/probe.hpp"
#include "engine_probe/card_loci_probe.hpp"
#include "engine_probe/scripted_embedder.hpp"
#include "engine_probe/state_probe.hpp"
#include "engine/memory/recall/card_loci/embedding_index.hpp"
#include "engine/memory/recall/card_loci/hashing.hpp"
#include "engine/memory/recall/card_loci/records.hpp"
#include "engine/memory/recall/card_loci/rendering.hpp"
#include "engine/memory/recall/card_loci/source_ingest.hpp"
#include "engine/memory/base/state_index/schema.hpp"

namespace {

using engine_probe::arg_bool;
using engine_probe::arg_opt_string;
using engine_probe::arg_string;
using engine_probe::arg_value;
using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
using engine_probe::state_probe::error_of;
namespace cl = engine::memory::card_loci;
namespace si = engine::memory::state_index;

// Runs the call through kept_kinds first; the handlers here see only what that lets out. C++ tries
// handlers from top to bottom, so a kind derived from another one must stand above its base or it
// would be reported under the base's name. Exceptions of other types pass on to the caller.
template <class F>
Json typed(F&& f) {
  try {
    return engine_probe::state_probe::kept_kinds(f);
  } catch (const cl::CardLociError& e) {
    return error_of("CardLociError", e);
  } catch (const engine::OverflowError& e) {
    return error_of("OverflowError", e);
  } catch (const engine::RuntimeError& e) {
    return error_of("RuntimeError", e);
  } catch (const engine::ValueError& e) {
    return error_of("ValueError", e);
  }
}

// Counts the statements run on the connection while it lives.
class StatementCount {
 public:
  // SQLite keeps the raw "this" pointer, so the object must stay at its address while the trace is
  // set. A connection has one trace callback at a time, and setting this one replaces whichever
  // was there before. A null connection is tolerated and counts nothing.
  explicit StatementCount(core::Connection* conn) : conn_(conn) {
    if (conn_) sqlite3_trace_v2(conn_->handle(), SQLITE_TRACE_STMT, &StatementCount::seen, this);
  }
  // Switches tracing off, because SQLite would otherwise call back with a pointer to a dead object
  // on the next statement. An earlier callback is not put back.
  ~StatementCount() {
    if (conn_) sqlite3_trace_v2(conn_->handle(), 0, nullptr, nullptr);
  }
  std::int64_t count() const { return count_; }

 private:
  // For this event SQLite passes the SQL text as the last argument. The event comes when a
  // statement starts to run, not when it is prepared, so one prepared statement run three times
  // adds three. A top-level statement whose own text begins with "--" is left out of the count as
  // well.
  static int seen(unsigned, void* self, void*, void* text) {
    // Statements of a trigger body are reported as "-- " comments.
    if (!std::string_view(static_cast<const char*>(text)).starts_with("--")) ++static_cast<StatementCount*>(self)->count_;
    return 0;
  }
  core::Connection* conn_;
  std::int64_t count_ = 0;
};

// A registration whose answers count statements on request.
struct Fn {
  // Wraps the function so that every registration made through Fn gets the same error answers and
  // optional counting. Without count_statements the wrapper itself never asks for the database, so
  // functions that work on text alone do not need one.
  Fn(const std::string& name, std::function<Json(const Json&, ProbeContext&)> fn)
      : registration(name, [fn](const Json& a, ProbeContext& ctx) {
          if (!arg_bool(a, "count_statements", false)) return typed([&] { return fn(a, ctx); });
          // Counting starts before typed, so a call that fails still reports what it ran: the
          // error object becomes "result" and the statements up to the failure are counted. Asking
          // for a count uses the database even for a function that does not.
          StatementCount counter(&ctx.db());
          Json result = typed([&] { return fn(a, ctx); });
          return Json{{"result", std::move(result)}, {"statements", counter.count()}};
        }) {}
  ProbeRegistration registration;
};

// The fallback stands in for a missing or null member but not for an empty text, so a source with
// "entity": "" keeps the empty entity and does not become "memory".
std::string member_text(const Json& obj, const char* name, const std::string& fallback = "") {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw BadArgument(std::string(name) + " must be a string");
  return it->get<std::string>();
}

}  // namespace

namespace engine_probe {

cl::SourceMemory source_of(const Json& s) {
  if (!s.is_object()) throw BadArgument("a source must be an object");
  cl::SourceMemory m;
  m.tenant_id = member_text(s, "tenant_id");
  m.project_id = member_text(s, "project_id");
  m.subject_principal_id = member_text(s, "subject_principal_id");
  m.namespace_ = member_text(s, "namespace");
  m.source_text = member_text(s, "source_text");
  m.source_ref = member_text(s, "source_ref");
  m.valid_from = member_text(s, "valid_from");
  m.extractor_version = member_text(s, "extractor_version");
  // Entity and predicate are the only members with a fallback that is not empty: a source that
  // names neither is filed under "memory" and "episode".
  m.entity = member_text(s, "entity", "memory");
  m.predicate = member_text(s, "predicate", "episode");
  m.channel_id = member_text(s, "channel_id");
  m.actor_principal_id = member_text(s, "actor_principal_id");
  m.conversation_id = member_text(s, "conversation_id");
  m.session_id = member_text(s, "session_id");
  m.turn_id = member_text(s, "turn_id");
  // Assigned only when a value is given, so an absent or null time keeps the field's default
  // instead of turning into an empty text.
  if (auto it = s.find("observed_at"); it != s.end() && !it->is_null()) m.observed_at = member_text(s, "observed_at");
  return m;
}

// Keeps the sources in the order given. The callers read the whole list before they touch the
// database, so one bad source stops the call with nothing written.
std::vector<cl::SourceMemory> sources_of(const Json& a) {
  const Json& list = arg_value(a, "memories");
  if (!list.is_array()) throw BadArgument("memories must be a list of sources");
  std::vector<cl::SourceMemory> out;
  for (const Json& s : list) out.push_back(source_of(s));
  return out;
}

}  // namespace engine_probe

namespace {

using engine_probe::source_of;
using engine_probe::sources_of;

// Used for both whole-source and segment evidence, so the two can be compared member by member.
// The names match the fields except "namespace", a C++ keyword, whose field carries a trailing
// underscore.
Json record_json(const si::StateSurfaceEvidence& e) {
  return Json{{"evidence_id", e.evidence_id},
              {"tenant_id", e.tenant_id},
              {"project_id", e.project_id},
              {"subject_principal_id", e.subject_principal_id},
              {"namespace", e.namespace_},
              {"entity", e.entity},
              {"predicate", e.predicate},
              {"valid_from", e.valid_from},
              {"source_ref", e.source_ref},
              {"source_hash", e.source_hash},
              {"source_quote", e.source_quote},
              {"source_start", e.source_start},
              {"source_end", e.source_end},
              {"extractor_version", e.extractor_version},
              {"producer_contract_hash", e.producer_contract_hash},
              {"channel_id", e.channel_id},
              {"actor_principal_id", e.actor_principal_id},
              {"conversation_id", e.conversation_id},
              {"session_id", e.session_id},
              {"turn_id", e.turn_id},
              {"operation", e.operation},
              {"surface_value", e.surface_value},
              {"observed_at", e.observed_at ? Json(*e.observed_at) : Json(nullptr)},
              {"confidence", e.confidence}};
}

// Members of a packet or an evidence item as given; a missing member keeps
// the field's default.
struct Reader {
  // Held by reference, so a Reader must not outlive the object it reads. evidence_of and packet_of
  // use it only as a local.
  const Json& obj;
  template <class T>
  void operator()(const char* name, T& field) const {
    auto it = obj.find(name);
    // Leaves the field untouched, which is how the defaults of the record survive.
    if (it == obj.end()) return;
    try {
      // Plain and optional doubles go through number() so that the texts for non-finite values are
      // understood; only the optional form turns null into an unset field. All other types rely on
      // the JSON library's own conversion.
      if constexpr (std::is_same_v<T, std::optional<double>>) {
        field = it->is_null() ? std::nullopt : std::optional<double>(number(*it));
      } else if constexpr (std::is_same_v<T, double>) {
        field = number(*it);
      } else {
        field = it->get<T>();
      }
    } catch (const nlohmann::json::exception&) {
      // Conversion errors of the JSON library do not say which member was at fault, so they are
      // replaced by one that names it.
      throw BadArgument(std::string(name) + " has the wrong type");
    }
  }
  // "NaN", "Infinity" and "-Infinity" stand for the non-finite numbers
  // that JSON cannot carry.
  static double number(const Json& v) {
    // A text other than the three names falls through to the number check and is refused: "0.5"
    // throws, while the integer 3 is accepted and becomes 3.0.
    if (v.is_string()) {
      const auto text = v.get<std::string>();
      if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (text == "Infinity") return std::numeric_limits<double>::infinity();
      if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    }
    if (!v.is_number()) throw BadArgument("a score must be a number");
    return v.get<double>();
  }
};

// Copies hashes, scores and ranks as given and derives none of them, so an item may carry values
// that do not agree with each other.
cl::LocalizedEvidence evidence_of(const Json& e) {
  if (!e.is_object()) throw BadArgument("an evidence item must be an object");
  cl::LocalizedEvidence out;
  const Reader r{e};
  r("evidence_id", out.evidence_id);
  r("evidence_hash", out.evidence_hash);
  r("source_ref", out.source_ref);
  r("source_hash", out.source_hash);
  r("source_quote", out.source_quote);
  r("extractor_version", out.extractor_version);
  r("observed_at", out.observed_at);
  r("valid_from", out.valid_from);
  r("conversation_id", out.conversation_id);
  r("session_id", out.session_id);
  r("turn_id", out.turn_id);
  r("namespace", out.namespace_);
  r("entity", out.entity);
  r("predicate", out.predicate);
  r("promoted", out.promoted);
  r("authority", out.authority);
  r("lexical_score", out.lexical_score);
  r("semantic_score", out.semantic_score);
  r("combined_score", out.combined_score);
  r("matched_terms", out.matched_terms);
  r("location_rank", out.location_rank);
  r("within_location_rank", out.within_location_rank);
  r("base_rank", out.base_rank);
  r("rerank_score", out.rerank_score);
  r("rerank_rank", out.rerank_rank);
  r("fused_score", out.fused_score);
  return out;
}

// Starts from a default packet and overwrites the members present. packet_hash is copied like any
// other member and never recomputed here, so a packet edited after stamping still carries its old
// hash when it reaches verify_packet or render_context.
cl::ConversationalMemoryPacket packet_of(const Json& p) {
  if (!p.is_object()) throw BadArgument("packet must be an object");
  cl::ConversationalMemoryPacket out;
  const Reader r{p};
  r("question", out.question);
  r("category", out.category);
  r("authority", out.authority);
  r("complete", out.complete);
  r("abstain", out.abstain);
  r("reason", out.reason);
  r("evidence_scope_complete", out.evidence_scope_complete);
  r("retrieval_context_hash", out.retrieval_context_hash);
  r("preferred_namespace", out.preferred_namespace);
  r("preferred_conversation_id", out.preferred_conversation_id);
  r("context_budget_chars", out.context_budget_chars);
  r("observed_before", out.observed_before);
  r("ranker_version", out.ranker_version);
  r("reranker_version", out.reranker_version);
  r("packer_version", out.packer_version);
  r("candidate_locations", out.candidate_locations);
  r("candidate_pool_n", out.candidate_pool_n);
  r("packed_context_chars", out.packed_context_chars);
  r("whole_history_coverage", out.whole_history_coverage);
  r("packer_session_fraction", out.packer_session_fraction);
  r("packer_semantic_margin", out.packer_semantic_margin);
  r("packer_min_chunks", out.packer_min_chunks);
  r("packer_max_chunks", out.packer_max_chunks);
  r("query_shape", out.query_shape);
  r("retrieval_route", out.retrieval_route);
  r("query_type_hint", out.query_type_hint);
  r("query_type_hint_mismatch", out.query_type_hint_mismatch);
  r("required_evidence_slots", out.required_evidence_slots);
  r("covered_evidence_slots", out.covered_evidence_slots);
  r("missing_evidence_slots", out.missing_evidence_slots);
  r("answer_policy", out.answer_policy);
  // Parsed by the witness type's own from_json and not by Reader, so its errors are not reworded
  // as BadArgument. Null means no witness.
  if (auto it = p.find("canonical_witness"); it != p.end() && !it->is_null())
    out.canonical_witness = engine::memory::state_rung3::AuthoritativeStateWitness::from_json(*it);
  if (auto it = p.find("evidence"); it != p.end()) {
    // A null evidence member is refused here, unlike a null witness; leaving the member out gives
    // an empty list. Items are appended in the order given.
    if (!it->is_array()) throw BadArgument("evidence must be a list");
    for (const Json& e : *it) out.evidence.push_back(evidence_of(e));
  }
  r("query_terms", out.query_terms);
  r("packet_version", out.packet_version);
  r("packet_hash", out.packet_hash);
  return out;
}

// The first four ids turn into empty text when not given, while the actor and the namespace stay
// optional, so "not given" remains distinct from empty. Membership is enforced unless the caller
// turns it off.
cl::EvidenceScope scope_of(const Json& a) {
  cl::EvidenceScope s;
  s.tenant_id = arg_opt_string(a, "tenant_id").value_or("");
  s.project_id = arg_opt_string(a, "project_id").value_or("");
  s.subject_principal_id = arg_opt_string(a, "subject_principal_id").value_or("");
  s.channel_id = arg_opt_string(a, "channel_id").value_or("");
  s.actor_principal_id = arg_opt_string(a, "actor_principal_id");
  s.namespace_ = arg_opt_string(a, "namespace");
  s.enforce_membership = arg_bool(a, "enforce_membership", true);
  return s;
}

// The kernel installs both schemas on its connection before each call.
void kernel_schemas(core::Connection& conn) {
  cl::apply_schema(conn);
  si::apply_state_index_schema(conn);
}

Fn f_constants("card_loci.constants", [](const Json&, ProbeContext&) {
  return Json{{"CARD_LOCI_VERSION", cl::CARD_LOCI_VERSION},
              {"CARD_LOCI_RANKER_VERSION", cl::CARD_LOCI_RANKER_VERSION},
              {"CARD_LOCI_RERANKER_CONTRACT_VERSION", cl::CARD_LOCI_RERANKER_CONTRACT_VERSION},
              {"CARD_LOCI_PACKER_VERSION", cl::CARD_LOCI_PACKER_VERSION},
              {"SOURCE_ADAPTER_VERSION", cl::SOURCE_ADAPTER_VERSION},
              {"SOURCE_ADAPTER_CONTRACT_HASH", cl::SOURCE_ADAPTER_CONTRACT_HASH},
              {"SOURCE_SEGMENT_MAX_CHARS", cl::SOURCE_SEGMENT_MAX_CHARS},
              {"SOURCE_SEGMENT_TARGET_MIN_CHARS", cl::SOURCE_SEGMENT_TARGET_MIN_CHARS}};
});

Fn f_canonical("card_loci._canonical", [](const Json& a, ProbeContext&) { return Json(cl::_canonical(arg_value(a, "value"))); });
Fn f_sha("card_loci._sha", [](const Json& a, ProbeContext&) { return Json(cl::_sha(arg_string(a, "value"))); });
Fn f_time("card_loci._canonical_time", [](const Json& a, ProbeContext&) {
  const auto field = arg_opt_string(a, "field");
  const std::string value = arg_opt_string(a, "value").value_or("");
  // The one-argument call leaves the field name to the callee's own default, which could not be
  // reached by passing an empty name.
  return Json(field ? cl::_canonical_time(value, *field) : cl::_canonical_time(value));
});

// The packet as given (defaults for what is missing), unstamped.
Fn f_packet("ConversationalMemoryPacket", [](const Json& a, ProbeContext&) {
  // Without a packet argument an empty object is read, which answers the defaults of every field.
  return packet_of(a.contains("packet") ? a["packet"] : Json::object()).to_json();
});
Fn f_with_hash("_with_hash", [](const Json& a, ProbeContext&) { return cl::_with_hash(packet_of(arg_value(a, "packet"))).to_json(); });
// The reader context of a packet as given (an edited packet fails its hash).
Fn f_render("render_context", [](const Json& a, ProbeContext&) { return Json(cl::render_context(packet_of(arg_value(a, "packet")))); });
// The packet is rebuilt from the given members and checked with the hash it came with. If the
// question is changed but packet_hash is kept, that mismatch is what verify_packet gets to see.
Fn f_verify("verify_packet", [](const Json& a, ProbeContext&) { return Json(cl::verify_packet(packet_of(arg_value(a, "packet")))); });

// {"name": "_QUESTION" | "_RELATIONAL_MULTIHOP" | "_CONTEXT_DEPENDENT",
// "text"}: the first match's text, or null.
Fn f_pattern("card_loci.pattern", [](const Json& a, ProbeContext&) {
  const std::string name = arg_string(a, "name");
  // Maps the name to the address of the shared pattern; a null pointer marks an unknown name,
  // which is refused before the text is read.
  const common::Regex* re = name == "_QUESTION"              ? &cl::_QUESTION()
                            : name == "_RELATIONAL_MULTIHOP" ? &cl::_RELATIONAL_MULTIHOP()
                            : name == "_CONTEXT_DEPENDENT"   ? &cl::_CONTEXT_DEPENDENT()
                                                             : nullptr;
  if (!re) throw BadArgument("unknown pattern " + name);
  const std::string text = arg_string(a, "text");
  const auto m = re->search(text);
  // An empty match answers "", so null always means that nothing matched.
  return m ? Json(std::string(m->str())) : Json(nullptr);
});

Fn f_spans("_source_spans", [](const Json& a, ProbeContext&) {
  Json out = Json::array();
  for (const auto& [start, end] : cl::_source_spans(arg_opt_string(a, "source_text").value_or("")))
    out.push_back(Json::array({start, end}));
  return out;
});

// Answers a list even when the source yields a single segment, while source_memory_evidence below
// answers one bare record for the same kind of source.
Fn f_segments("source_memory_evidence_segments", [](const Json& a, ProbeContext&) {
  Json out = Json::array();
  for (const auto& e : cl::source_memory_evidence_segments(source_of(arg_value(a, "memory")))) out.push_back(record_json(e));
  return out;
});

Fn f_whole("source_memory_evidence", [](const Json& a, ProbeContext&) {
  return record_json(cl::source_memory_evidence(source_of(arg_value(a, "memory"))));
});

// A null answer means the order was accepted; a refusal arrives as an exception, which the Fn
// wrapper turns into an error answer. Unlike the ingest below, this installs no schemas.
Fn f_order("_validate_observation_order", [](const Json& a, ProbeContext& ctx) {
  const auto memories = sources_of(a);
  cl::_validate_observation_order(ctx.db(), memories);
  return Json(nullptr);
});

// "now": the store's clock for evidence without an observed time.
Fn f_ingest("ingest_source_memories", [](const Json& a, ProbeContext& ctx) {
  const auto memories = sources_of(a);
  const auto clock = engine_probe::state_probe::clock_of(a);
  // Placed after the sources and the clock are read, so a bad one of these leaves the database
  // without even a schema change, and before the ingest, which relies on the tables.
  kernel_schemas(ctx.db());
  return cl::ingest_source_memories(ctx.db(), memories, arg_bool(a, "enforce_membership", true),
                                    clock ? *clock : common::system_clock())
      .to_json();
});

Fn f_schema("card_loci.apply_schema", [](const Json&, ProbeContext& ctx) {
  // Installs the card and loci tables alone; kernel_schemas adds those of the state index.
  cl::apply_schema(ctx.db());
  return Json(nullptr);
});

Fn f_index("index_surface_embeddings", [](const Json& a, ProbeContext& ctx) {
  const auto embedder = engine_probe::embedder_arg(a, ctx, engine::memory::LocalRuntimeConfig{});
  const auto model = arg_opt_string(a, "embedding_model");
  // Has its own typed call although Fn already supplies one: an indexing failure becomes the
  // "result" here, so the embedder calls made before it are still reported. With count_statements
  // the answer nests twice, as {"result": {"result": ..., "embed_calls": ...}, "statements": n}.
  Json result = typed([&] { return cl::index_surface_embeddings(ctx.db(), scope_of(a), model, embedder.fn).to_json(); });
  return Json{{"result", std::move(result)}, {"embed_calls", *embedder.calls}};
});

// "rows": [{"evidence_id", "evidence_hash"}]; answers {id: vector} by id.
Fn f_load("_load_embeddings", [](const Json& a, ProbeContext& ctx) {
  const Json& list = arg_value(a, "rows");
  if (!list.is_array()) throw BadArgument("rows must be a list");
  std::vector<si::SurfaceEvidenceRecord> rows;
  for (const Json& r : list) {
    // Only the id and the hash are filled in, and the rest of the record keeps its defaults. A
    // member that is missing is read as empty text.
    si::SurfaceEvidenceRecord row;
    row.evidence_id = member_text(r, "evidence_id");
    row.evidence_hash = member_text(r, "evidence_hash");
    rows.push_back(std::move(row));
  }
  const auto loaded = cl::_load_embeddings(ctx.db(), rows, arg_opt_string(a, "embedding_model"));
  std::vector<std::string> ids;
  for (const auto& [id, vec] : loaded) ids.push_back(id);
  // The ids are sorted so that the vectors are added in a fixed order whatever order the loaded
  // map iterates in. The at() below cannot miss, since each id was taken from that map.
  std::sort(ids.begin(), ids.end());
  Json out = Json::object();
  for (const auto& id : ids) out[id] = loaded.at(id);
  return out;
});

}  // namespace
