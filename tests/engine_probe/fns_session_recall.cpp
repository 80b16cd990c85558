// Session recall: session dates and query anchors, the recall block and its
// timeline, use counts, the breadth and coverage levers, retrieval, and the
// import of dated sessions. Chunks travel as {"fact_id", "session", "text",
// "score"}, date triples as [year, month, day].
//
// Functions that embed take "embedder" (engine_probe/scripted_embedder.hpp);
// their results carry "embed_calls", one entry per call. ValueError keeps
// its kind.
#include "engine_probe/probe.hpp"
#include "engine_probe/scripted_embedder.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/errors.hpp"
#include "engine/ingest/hash_embed.hpp"
#include "engine/memory/base/llm/model_fns.hpp"
#include "engine/memory/recall/session_recall/coverage.hpp"
#include "engine/memory/recall/session_recall/ingest.hpp"
#include "engine/memory/recall/session_recall/recall_block.hpp"
#include "engine/memory/recall/session_recall/retrieval.hpp"
#include "engine/memory/recall/session_recall/session_dates.hpp"

namespace {

using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace sr = engine::memory::session_recall;
namespace store = engine::memory::store;
namespace llm = engine::memory::llm;

// Turns a ValueError of the engine into an ordinary answer with its kind and message, so a caller
// can compare the failure. Exceptions of unrelated types pass through. The callable must return
// Json, because both paths share that return type.
template <class F>
Json typed(F&& f) {
  try {
    return f();
  } catch (const engine::ValueError& e) {
    return Json{{"error", "ValueError"}, {"message", e.what()}};
  }
}

// A missing date is answered as null, which keeps it apart from a triple of zeros.
Json triple_json(const std::optional<sr::DateTriple>& t) {
  if (!t) return nullptr;
  return Json::array({(*t)[0], (*t)[1], (*t)[2]});
}

// The name is used only for the error text, so the same reader serves both "anchor" and "sess".
sr::DateTriple triple_arg(const Json& v, const std::string& name) {
  // The size is checked before the loop indexes the three places. Calendar ranges are not checked,
  // so [2024, 13, 40] is passed on as it stands.
  if (!v.is_array() || v.size() != 3) throw BadArgument(name + " must be [year, month, day]");
  sr::DateTriple out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // A real such as 5.0 is refused even though its value is whole.
    if (!v[i].is_number_integer()) throw BadArgument(name + " must hold integers");
    out[i] = v[i].get<std::int64_t>();
  }
  return out;
}

Json chunk_json(const store::SessionChunk& c) {
  return Json{{"fact_id", c.fact_id}, {"session", c.session}, {"text", c.text}, {"score", c.score}};
}

Json chunks_json(const std::vector<store::SessionChunk>& chunks) {
  Json out = Json::array();
  for (const auto& c : chunks) out.push_back(chunk_json(c));
  return out;
}

// Reads chunks leniently, so a test can give only the members it needs: {"text": "a"} becomes
// fact_id 0, an empty session, text "a" and score 0.0. The defaults cover absent members only; a
// null member makes the JSON library throw its own type error instead of BadArgument.
std::vector<store::SessionChunk> chunks_arg(const Json& args, const std::string& name) {
  const Json& list = engine_probe::arg_value(args, name);
  if (!list.is_array()) throw BadArgument(name + " must be a list of chunks");
  std::vector<store::SessionChunk> out;
  for (const Json& c : list) {
    if (!c.is_object()) throw BadArgument(name + " must be a list of chunks");
    out.push_back({.fact_id = c.value("fact_id", std::int64_t{0}),
                   .session = c.value("session", std::string()),
                   .text = c.value("text", std::string()),
                   .score = c.value("score", 0.0)});
  }
  return out;
}

using engine_probe::embedder_arg;
using engine_probe::vector_arg;

// Reads [[date, [[role, text], ...]], ...] and keeps the order of sessions and turns. The date is
// only required to be a string and is not parsed here. An empty turn list is accepted and gives a
// session without turns.
std::vector<sr::DatedSession> sessions_arg(const Json& args) {
  const Json& list = engine_probe::arg_value(args, "sessions");
  if (!list.is_array()) throw BadArgument("sessions must be a list of [date, turns]");
  std::vector<sr::DatedSession> out;
  for (const Json& s : list) {
    if (!s.is_array() || s.size() != 2 || !s[0].is_string() || !s[1].is_array())
      throw BadArgument("sessions must be a list of [date, turns]");
    // A session is a pair of date and turns; the turns start empty and are appended below.
    sr::DatedSession session{s[0].get<std::string>(), {}};
    for (const Json& t : s[1]) {
      if (!t.is_array() || t.size() != 2 || !t[0].is_string() || !t[1].is_string())
        throw BadArgument("turns must be [role, text] pairs");
      session.second.emplace_back(t[0].get<std::string>(), t[1].get<std::string>());
    }
    out.push_back(std::move(session));
  }
  return out;
}

ProbeRegistration parse_date("_parse_session_date", [](const Json& args, ProbeContext&) {
  // The string stays in a named local because the optional view passed on the next line points
  // into it.
  const auto s = engine_probe::arg_opt_string(args, "date_str");
  return triple_json(sr::_parse_session_date(s ? std::optional<std::string_view>(*s) : std::nullopt));
});

ProbeRegistration iso_from_date("_iso_from_date", [](const Json& args, ProbeContext&) {
  const auto s = engine_probe::arg_opt_string(args, "date_str");
  const auto iso = sr::_iso_from_date(s ? std::optional<std::string_view>(*s) : std::nullopt);
  return iso ? Json(*iso) : Json(nullptr);
});

ProbeRegistration anchors("query_date_anchors", [](const Json& args, ProbeContext&) {
  Json out = Json::array();
  // The anchors keep the order in which the engine returns them, and a query without anchors gives
  // [] and not null.
  for (const auto& a : sr::query_date_anchors(engine_probe::arg_string(args, "query"))) out.push_back(triple_json(a));
  return out;
});

ProbeRegistration anchor_matches("_anchor_matches", [](const Json& args, ProbeContext&) {
  const Json& sess = engine_probe::arg_value(args, "sess");
  // A null "sess" stands for a session without a date and must be handled before triple_arg, which
  // would refuse it. The anchor has no such case and must be a triple.
  const auto session = sess.is_null() ? std::nullopt : std::optional<sr::DateTriple>(triple_arg(sess, "sess"));
  return Json(sr::_anchor_matches(triple_arg(engine_probe::arg_value(args, "anchor"), "anchor"), session));
});

ProbeRegistration cued("_structural_cued", [](const Json& args, ProbeContext&) {
  return Json(sr::_structural_cued(engine_probe::arg_string(args, "query")));
});

ProbeRegistration header("_SESSION_HDR_RE", [](const Json& args, ProbeContext&) {
  // Probes the header pattern through session_label, its typed entry point; null means the text
  // yielded no label.
  const auto label = sr::session_label(engine_probe::arg_string(args, "text"));
  return label ? Json(*label) : Json(nullptr);
});

ProbeRegistration gist("_gist", [](const Json& args, ProbeContext&) {
  return Json(sr::_gist(engine_probe::arg_string(args, "text")));
});

ProbeRegistration timeline("_apply_timeline", [](const Json& args, ProbeContext&) {
  // The list goes in exactly as given, without sorting or removing duplicates, so any change of
  // order in the answer comes from the engine.
  return chunks_json(sr::_apply_timeline(chunks_arg(args, "final")));
});

ProbeRegistration render("render_session_recall_block", [](const Json& args, ProbeContext&) {
  return Json(sr::render_session_recall_block(chunks_arg(args, "chunks")));
});

ProbeRegistration touch("touch_uses", [](const Json& args, ProbeContext& ctx) {
  // Nothing is returned by the engine call that the answer could show, so {"ok": true} only says
  // that it did not throw. The effect has to be read from the database.
  sr::touch_uses(ctx.db(), engine_probe::arg_string(args, "project_id"), chunks_arg(args, "chunks"));
  return Json{{"ok", true}};
});

// The scores are handed over unsorted and unchecked; as the argument name says, the caller
// supplies them in descending order.
ProbeRegistration gap("_largest_gap_k", [](const Json& args, ProbeContext&) {
  return Json(sr::_largest_gap_k(vector_arg(engine_probe::arg_value(args, "scores_desc"), "scores_desc"),
                                 engine_probe::arg_int(args, "min_k"), engine_probe::arg_int(args, "max_k")));
});

ProbeRegistration coverage("_inject_coverage", [](const Json& args, ProbeContext&) {
  // Coverage takes a config by reference, so an absent one is replaced by a default-constructed
  // record. Retrieval and ingest below can also pass none at all.
  const auto cfg = engine_probe::arg_config(args).value_or(engine::memory::LocalRuntimeConfig{});
  return chunks_json(sr::_inject_coverage(chunks_arg(args, "final"), chunks_arg(args, "all_chunks"),
                                          engine_probe::arg_string(args, "query"), cfg));
});

ProbeRegistration budget("_effective_budget_tokens", [](const Json& args, ProbeContext&) {
  // The family stays optional, so leaving it out is passed on as no family and not as an empty
  // name.
  const auto cfg = engine_probe::arg_config(args).value_or(engine::memory::LocalRuntimeConfig{});
  return Json(sr::_effective_budget_tokens(cfg, engine_probe::arg_opt_string(args, "family")));
});

ProbeRegistration cosine("_cosine", [](const Json& args, ProbeContext&) {
  return Json(sr::_cosine(vector_arg(engine_probe::arg_value(args, "a"), "a"),
                          vector_arg(engine_probe::arg_value(args, "b"), "b")));
});

ProbeRegistration retrieve("retrieve_session_chunks", [](const Json& args, ProbeContext& ctx) {
  // Two forms of the config are kept: cfg remembers whether the caller gave one, and record is the
  // concrete value the embedder needs in either case.
  const auto cfg = engine_probe::arg_config(args);
  const engine::memory::LocalRuntimeConfig record = cfg.value_or(engine::memory::LocalRuntimeConfig{});
  const auto embedder = embedder_arg(args, ctx, record);
  // The options hold a pointer to record, or null when no config was given, so the engine's path
  // without a config stays reachable. The record must therefore outlive the retrieval call.
  sr::RetrieveOptions options{.embed_fn = embedder.fn, .config = cfg ? &record : nullptr};
  // Presence of the key is the test, so a query without a vector leaves the option at its default.
  // The vector is parsed outside typed, before retrieval starts.
  if (args.contains("query_vec")) options.query_vec = vector_arg(args["query_vec"], "query_vec");
  return typed([&] {
    const auto chunks = sr::retrieve_session_chunks(ctx.db(), engine_probe::arg_string(args, "project_id"),
                                                    engine_probe::arg_string(args, "query"), options);
    // The call log is read through the embedder's pointer after retrieval has finished, so it
    // includes the calls made during it. If a ValueError is raised, the answer has only the error
    // and no embed_calls.
    return Json{{"chunks", chunks_json(chunks)}, {"embed_calls", *embedder.calls}};
  });
});

ProbeRegistration ingest("ingest_session_chunks", [](const Json& args, ProbeContext& ctx) {
  const auto cfg = engine_probe::arg_config(args);
  const engine::memory::LocalRuntimeConfig record = cfg.value_or(engine::memory::LocalRuntimeConfig{});
  const auto embedder = embedder_arg(args, ctx, record);
  // All sessions are parsed before the ingest starts, so a malformed last turn fails the call
  // before any chunk is handed to the engine.
  const auto sessions = sessions_arg(args);
  return typed([&] {
    // As in retrieval, a null config pointer means that the caller gave none, while the embedder
    // was still built from the default record.
    const auto count = sr::ingest_session_chunks(ctx.db(), engine_probe::arg_string(args, "project_id"), sessions,
                                                 embedder.fn, cfg ? &record : nullptr);
    return Json{{"count", count}, {"embed_calls", *embedder.calls}};
  });
});

}  // namespace
