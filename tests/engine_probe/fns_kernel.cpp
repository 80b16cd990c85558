// The embedded memory kernel and the channel identity model.
//
// One kernel per run: {"fn": "MemoryKernel", "db_path"? (default --db),
// "product"? (present: the product-arm factory, null the process profile),
// "config"?, "wal"?, "governance_product"?, "governance_max_undelivered"?,
// "embedder"? (an object: a producer embedder, see scripted_embedder.hpp;
// absent: hash mode), "judge"/"triple"/"verify"? (true: the model of --model
// or --ollama)} opens it (closing one opened before; one that fails to open
// leaves the earlier one) and answers its settings.
// {"fn": "kernel.<lane>", ...} calls a lane of the open kernel,
// {"fn": "kernel.close"} closes it (kept, so a second close and the lanes
// after it can be called).
//
// Identity: "apply_identity_schema", "create_channel", "set_membership" and
// "authorize_channel_context" run on a connection of the open kernel (foreign
// keys enforced), else on --db.
//
// Refusals answer {"error": kind, "message"} with kind one of
// "IdentityError", "TypeError", "ValueError", "IntegrityError",
// "OperationalError", "DatabaseError".
#include "engine_probe/probe.hpp"
#include "engine_probe/card_loci_probe.hpp"
#include "engine_probe/free_form_probe.hpp"
#include "engine_probe/scripted_embedder.hpp"
#include "engine_probe/state_probe.hpp"

#include <memory>
#include <variant>

#include "core/sqlite_compat.hpp"
#include "engine/errors.hpp"
#include "engine/identity/channels.hpp"
#include "engine/ingest/schema_v0.hpp"
#include "engine/integrations/langchain.hpp"
#include "engine/kernel/kernel_core.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace k = engine::kernel;
namespace id = engine::identity;
namespace ca = engine::memory::change_awareness;

// Holds the one kernel of the process in a function-local static, null until the first successful
// MemoryKernel call. It returns a reference to the pointer itself, so that r_open can replace the
// kernel and on_identity_conn can test for one without throwing.
std::unique_ptr<k::KernelCore>& the_kernel() {
  static std::unique_ptr<k::KernelCore> kernel;
  return kernel;
}

// Tests only that a kernel object exists, not that it is still open: kernel.close leaves the
// pointer set, so a lane called after it gets past this check and meets the closed kernel itself.
k::KernelCore& open_kernel() {
  if (!the_kernel()) throw engine_probe::BadArgument("no kernel: call MemoryKernel first");
  return *the_kernel();
}

// Runs a lane and turns the listed exception types into an answer object holding the kind and the
// message. An exception that matches no handler passes through to the caller. Argument reading
// belongs inside fn where its refusals should be answered the same way.
Json typed(const std::function<Json()>& fn) {
  const auto error = [](const char* kind, const std::exception& e) {
    return Json{{"error", kind}, {"message", e.what()}};
  };
  // Handlers are tried from top to bottom, so a type has to stand above any base of it.
  // core::Error is last and takes the database errors that the two narrower kinds above it did
  // not.
  try {
    return fn();
  } catch (const engine::memory::fact_ledger::TenantScopeError& e) {
    return error("TenantScopeError", e);
  } catch (const id::IdentityError& e) {
    return error("IdentityError", e);
  } catch (const engine::TypeError& e) {
    return error("TypeError", e);
  } catch (const engine::ValueError& e) {
    return error("ValueError", e);
  } catch (const core::IntegrityError& e) {
    return error("IntegrityError", e);
  } catch (const core::OperationalError& e) {
    return error("OperationalError", e);
  } catch (const core::Error& e) {
    return error("DatabaseError", e);
  }
}

// Builds the object from the runtime_fields table, in which each entry pairs a name with a variant
// of member pointers. The generic lambda is instantiated for each pointer type, so a field added
// to the table shows up here without an edit, provided its type converts to Json.
Json config_json(const engine::memory::LocalRuntimeConfig& cfg) {
  Json out = Json::object();
  for (const auto& field : engine::memory::runtime_fields())
    std::visit([&](auto member) { out[std::string(field.name)] = cfg.*member; }, field.member);
  return out;
}

// Gives a model function only when the named flag is true. ctx.model() is not called otherwise, so
// a run that asks for no model never requests one.
std::optional<k::LLMFn> model_option(const Json& args, const char* name, ProbeContext& ctx) {
  if (!engine_probe::arg_bool(args, name, false)) return std::nullopt;
  return k::LLMFn(ctx.model());
}

ProbeRegistration r_open("MemoryKernel", [](const Json& a, ProbeContext& ctx) {
  return typed([&] {
    // "db_path" wins over --db, and the fallback applies only when the optional is empty. The
    // check that follows refuses a path that is still empty before any option is read.
    std::string path = engine_probe::arg_opt_string(a, "db_path").value_or(ctx.db_path);
    if (path.empty()) throw engine_probe::BadArgument("MemoryKernel needs db_path or --db PATH");
    k::KernelOptions o;
    // o.config stays unset when no config is given. It has to be filled before the embedder is
    // built below, because embedder_arg is handed this configuration.
    if (auto given = engine_probe::arg_config(a, "config")) o.config = engine::memory::V6Config{*given};
    // Set only when the key is present, so an absent "wal" leaves the choice to KernelOptions; the
    // true passed to arg_bool is not the default for that case.
    if (a.contains("wal")) o.wal = engine_probe::arg_bool(a, "wal", true);
    o.governance_product = engine_probe::arg_opt_string(a, "governance_product");
    if (a.contains("governance_max_undelivered"))
      o.governance_max_undelivered = engine_probe::arg_int(a, "governance_max_undelivered");
    // Absent and null are treated alike and leave embed_fn unset. Otherwise the single and the
    // batch function of the producer embedder are both handed over, built against the given config
    // or a default V6Config.
    if (a.contains("embedder") && !a["embedder"].is_null()) {
      auto fn = engine_probe::embedder_arg(a, ctx, o.config.value_or(engine::memory::V6Config{})).fn;
      o.embed_fn = k::EmbedFn{fn.one, fn.batch};
    }
    // The call log given to the scripted reranker is a fresh array that nobody here keeps, so its
    // calls are not part of the answer. The retrieve lane below passes a log of its own and does
    // report them.
    if (a.contains("reranker") && !a["reranker"].is_null())
      o.rerank_fn = engine_probe::reranker_of(a["reranker"], std::make_shared<Json>(Json::array()));
    // The three roles are independent flags; each one that is true gets its own LLMFn made from
    // ctx.model().
    o.judge_fn = model_option(a, "judge", ctx);
    o.triple_fn = model_option(a, "triple", ctx);
    o.verify_fn = model_option(a, "verify", ctx);
    // A kernel that fails to open leaves the one opened before in place.
    std::unique_ptr<k::KernelCore> opened =
        a.contains("product")
            ? k::KernelCore::for_product(path, engine_probe::arg_opt_string(a, "product"), std::move(o))
            : std::make_unique<k::KernelCore>(path, std::move(o));
    // The earlier kernel is destroyed by this assignment, after the new one has been built. Until
    // then both objects exist, also when they were given the same path.
    the_kernel() = std::move(opened);
    // The answer is read from the opened kernel and not from the options, so it shows the values
    // the kernel settled on, including those the caller left out.
    const k::KernelCore& kern = *the_kernel();
    return Json{{"db_path", kern.db_path},
                {"embed_mode", kern._embed_mode},
                {"is_memory", kern._is_memory},
                {"wal", kern._wal},
                {"governance_product", kern._governance_product ? Json(*kern._governance_product) : Json(nullptr)},
                {"governance_max_undelivered", kern._governance_max_undelivered},
                {"config", config_json(kern.cfg)}};
  });
});

// Calls close() on the kernel but does not reset the pointer. It runs outside typed, so an
// exception from close() is not turned into an error object here.
ProbeRegistration r_close("kernel.close", [](const Json&, ProbeContext&) {
  open_kernel().close();
  return Json(nullptr);
});

ProbeRegistration r_ingest("kernel.ingest", [](const Json& a, ProbeContext&) {
  return typed([&] {
    // Parsing sits inside typed, so an envelope refused with one of the known kinds is answered as
    // an error object, just as a refusal by the kernel is.
    const auto env = engine::ingest::IngestEnvelope::from_json(engine_probe::arg_value(a, "envelope"));
    return open_kernel().ingest(env).to_dict();
  });
});

// Null marks an id that does not exist, which keeps it apart from a real id of 0.
Json opt_int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// {"project_id", "subject", "relation", "object", "text"?, "importance"?,
//  "valid_from"?, "world"?, "unverified"?, "is_revert"?, "commit_message"?,
//  "pre_src"?, "post_src"?}
ProbeRegistration r_assert("kernel.assert_value", [](const Json& a, ProbeContext&) {
  return typed([&] {
    k::AssertOptions o;
    // The text stays optional, so the kernel can tell a missing text from an empty one. For
    // valid_from, commit_message, pre_src and post_src that difference is lost: absent becomes an
    // empty string.
    o.text = engine_probe::arg_opt_string(a, "text");
    if (a.contains("importance")) o.importance = engine_probe::arg_int(a, "importance");
    o.valid_from = engine_probe::arg_opt_string(a, "valid_from").value_or("");
    // The fallback "main" matches the one in kernel.current_value, so a value asserted without a
    // world is looked up in the same world when the reader names none either. The two have to
    // change together.
    o.world = engine_probe::arg_opt_string(a, "world").value_or("main");
    o.unverified = engine_probe::arg_bool(a, "unverified", false);
    o.is_revert = engine_probe::arg_bool(a, "is_revert", false);
    o.commit_message = engine_probe::arg_opt_string(a, "commit_message").value_or("");
    o.pre_src = engine_probe::arg_opt_string(a, "pre_src").value_or("");
    o.post_src = engine_probe::arg_opt_string(a, "post_src").value_or("");
    const auto r = open_kernel().assert_value(
        engine_probe::arg_string(a, "project_id"), engine_probe::arg_string(a, "subject"),
        engine_probe::arg_string(a, "relation"), engine_probe::arg_string(a, "object"), o);
    // The ids go through opt_int and may be null, for instance when nothing was superseded, while
    // episode_id is a plain member and is given as it is.
    return Json{{"decision", r.decision},
                {"assertion_id", opt_int(r.assertion_id)},
                {"superseded_id", opt_int(r.superseded_id)},
                {"episode_id", r.episode_id},
                {"latency_us", r.latency_us}};
  });
});

// {"project_id", "event": {"path", "timestamp"?, "change_type"?, "git_sha"?,
//  "symbols_mutated"?, "scope_precise"?, "change_class"?}}
ProbeRegistration r_file("kernel.file_changed", [](const Json& a, ProbeContext&) {
  return typed([&] {
    const Json& e = engine_probe::arg_value(a, "event");
    // Checked before the fields are read by name, so a string or a list given as the event is
    // refused with a message about the event itself.
    if (!e.is_object()) throw engine_probe::BadArgument("event must be an object");
    ca::FileChangeEvent event;
    event.path = engine_probe::arg_string(e, "path");
    // Timestamp and change type are assigned only when given, which keeps the defaults of
    // FileChangeEvent. git_sha and change_class are assigned directly, so absent leaves them
    // empty.
    if (auto ts = engine_probe::arg_opt_string(e, "timestamp")) event.timestamp = *ts;
    if (auto type = engine_probe::arg_opt_string(e, "change_type")) event.change_type = *type;
    event.git_sha = engine_probe::arg_opt_string(e, "git_sha");
    if (e.contains("symbols_mutated")) {
      for (const Json& s : e["symbols_mutated"]) {
        // One bad element refuses the whole event: with ["a", 3] the throw comes at 3, before
        // file_changed is called, so nothing is recorded for "a" either.
        if (!s.is_string()) throw engine_probe::BadArgument("symbols_mutated must be a list of strings");
        event.symbols_mutated.push_back(s.get<std::string>());
      }
    }
    event.scope_precise = engine_probe::arg_bool(e, "scope_precise", false);
    event.change_class = engine_probe::arg_opt_string(e, "change_class");
    const auto r = open_kernel().file_changed(engine_probe::arg_string(a, "project_id"), event);
    // The inner braces hold two pairs that start with a string, which the JSON library reads as an
    // object with the keys "facts" and "assertions", not as a list of lists.
    return Json{{"event_id", r.event_id},
                {"marked_dirty", {{"facts", r.marked_dirty.facts}, {"assertions", r.marked_dirty.assertions}}}};
  });
});

ProbeRegistration r_query("kernel.query", [](const Json& a, ProbeContext&) {
  return typed([&] {
    auto block = open_kernel().query(engine_probe::arg_string(a, "project_id"),
                                     engine_probe::arg_opt_string(a, "query"), engine_probe::arg_opt_string(a, "as_of"));
    // No block answers null, so it can be told from a block that is present but empty.
    return block ? *block : Json(nullptr);
  });
});

ProbeRegistration r_current("kernel.current_value", [](const Json& a, ProbeContext&) {
  return typed([&] {
    // No row for the subject and relation in that world answers null and is not an error.
    auto row = open_kernel().current_value(engine_probe::arg_string(a, "project_id"),
                                           engine_probe::arg_string(a, "subject"),
                                           engine_probe::arg_string(a, "relation"),
                                           engine_probe::arg_opt_string(a, "world").value_or("main"));
    return row ? *row : Json(nullptr);
  });
});

// {"project_id", "t", "subject"?, "relation"?, "belief"?} -> [row, ...]
ProbeRegistration r_as_of("kernel.as_of", [](const Json& a, ProbeContext&) {
  return typed([&] {
    Json out = Json::array();
    // The rows belong to a temporary that lives until the loop ends, so each can be moved into the
    // answer. Without "subject" or "relation" the filters are passed as empty optionals, and
    // "belief" has to be asked for.
    for (auto& row : open_kernel().as_of(engine_probe::arg_string(a, "project_id"), engine_probe::arg_string(a, "t"),
                                         engine_probe::arg_opt_string(a, "subject"),
                                         engine_probe::arg_opt_string(a, "relation"),
                                         engine_probe::arg_bool(a, "belief", false)))
      out.push_back(std::move(row));
    return out;
  });
});

ProbeRegistration r_ack("kernel.ack", [](const Json& a, ProbeContext&) {
  return typed([&] {
    // An unknown envelope id answers null, as get_ack does for the database of --db.
    auto ack = open_kernel().ack(engine_probe::arg_string(a, "envelope_id"));
    return ack ? ack->to_dict() : Json(nullptr);
  });
});

ProbeRegistration r_chain("kernel.verify_chain", [](const Json& a, ProbeContext&) {
  return typed([&] { return open_kernel().verify_chain(engine_probe::arg_string(a, "project_id")).to_dict(); });
});

ProbeRegistration r_stats("kernel.stats", [](const Json& a, ProbeContext&) {
  return typed([&] { return open_kernel().stats(engine_probe::arg_string(a, "project_id")); });
});

// ---- answer-program lanes ----
// "llm": true hands the model of --model/--ollama as the lane's llm_fn; the
// plan's decisions come from --decisions when given. A producer refusal
// answers {"error": "RuntimeError", ...}.

ProbeRegistration r_ap_ingest("kernel.ingest_answer_program_session", [](const Json& a, ProbeContext& ctx) {
  return typed([&] {
    // This inner try sees an exception before typed does. It only picks out the missing-producer
    // refusal, which typed has no handler for.
    try {
      return open_kernel()
          .ingest_answer_program_session(engine_probe::arg_string(a, "project_id"),
                                         engine_probe::arg_string(a, "raw_text"),
                                         engine_probe::arg_string(a, "t_occurred"), model_option(a, "llm", ctx))
          .to_json();
    } catch (const std::runtime_error& e) {
      // The refusal is recognised by its exact message, so this text has to stay equal to the one
      // the kernel throws. Any other runtime error is rethrown with its original type, which lets
      // typed sort it into its own kinds.
      if (std::string(e.what()) != "answer-program ingestion requires an explicit producer") throw;
      return Json{{"error", "RuntimeError"}, {"message", e.what()}};
    }
  });
});

// {"project_id", "question", "question_date"?, "scope_session_ids"?,
//  "population_closed"?, "llm"?} -> the decision's to_dict with "fired"
ProbeRegistration r_ap_answer("kernel.answer_program", [](const Json& a, ProbeContext& ctx) {
  return typed([&] {
    k::AnswerProgramLaneOptions o;
    o.question_date = engine_probe::arg_opt_string(a, "question_date");
    // Absent and null both leave the field at its default, while an empty list is assigned as a
    // list.
    if (a.contains("scope_session_ids") && !a["scope_session_ids"].is_null())
      o.scope_session_ids = a["scope_session_ids"].get<std::vector<std::string>>();
    o.population_closed = engine_probe::arg_bool(a, "population_closed", false);
    o.llm_fn = model_option(a, "llm", ctx);
    engine::memory::bridges::DecisionArgs decision;
    // The client for decisions is passed apart from the lane's llm_fn: o carries the model chosen
    // by "llm", decision carries the client that ctx supplies.
    decision.engine_client = ctx.decision_client();
    const auto d = open_kernel().answer_program(engine_probe::arg_string(a, "project_id"),
                                                engine_probe::arg_string(a, "question"), o, decision);
    Json out = d.to_dict();
    // Added after to_dict, since the caller wants the outcome of fired() beside the decision's own
    // keys.
    out["fired"] = d.fired();
    return out;
  });
});

// {"primary_answer", "alternate_answer", "question"?, "provider"? (as for
// compare_free_form_answers)} -> the decision with "provider_calls"
ProbeRegistration r_ff("kernel.assess_free_form_answer_disagreement", [](const Json& a, ProbeContext&) {
  // The log is shared between this function and the provider built from it, so calls made inside
  // the lane can be read here once it has returned. There is no typed around this lane, so its
  // exceptions go to the caller.
  auto calls = std::make_shared<Json>(Json::array());
  const auto d = open_kernel().assess_free_form_answer_disagreement(
      engine_probe::arg_string(a, "primary_answer"), engine_probe::arg_string(a, "alternate_answer"),
      engine_probe::arg_opt_string(a, "question"), engine_probe::free_form_provider(a, calls));
  Json out = engine_probe::free_form_decision_json(d);
  out["provider_calls"] = *calls;
  return out;
});

// ---- state lanes ----
// Arguments as for the state-index functions of the same names; the switch
// errors answer {"error": "StateIndexDisabled" | "Rung3StateDisabled", ...},
// the services' errors their own kinds.

// The switch errors by their own kinds, then the services' kinds.
template <class F>
Json guarded(F&& f) {
  namespace sp = engine_probe::state_probe;
  // The layers work from the inside out: the two switch errors are caught first, then kept_kinds
  // has its turn, then typed. A kind added here must sit inside any layer that would otherwise
  // answer it under a broader name. The explicit Json return type lets the normal and the error
  // path return through one lambda.
  return typed([&]() -> Json {
    return sp::kept_kinds([&]() -> Json {
        try {
          return f();
        } catch (const sp::si::StateIndexDisabled& e) {
          return sp::error_of("StateIndexDisabled", e);
        } catch (const sp::rung3::Rung3StateDisabled& e) {
          return sp::error_of("Rung3StateDisabled", e);
        }
    });
  });
}

ProbeRegistration r_st_ingest("kernel.ingest_state_event", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    // Membership is enforced unless the caller passes false; the other state lanes that read this
    // flag here use the same default.
    return open_kernel()
        .ingest_state_event(engine_probe::state_probe::event_of(engine_probe::arg_value(a, "event")),
                            engine_probe::arg_bool(a, "enforce_membership", true))
        .to_json();
  });
});

ProbeRegistration r_st_batch("kernel.ingest_state_events", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    std::vector<engine::memory::state_index::StateEvent> events;
    // All events are converted before the kernel is called, so a malformed one in third place
    // stops the batch before the first two are ingested.
    for (const auto& e : engine_probe::arg_value(a, "events")) events.push_back(engine_probe::state_probe::event_of(e));
    Json out = Json::array();
    for (const auto& r : open_kernel().ingest_state_events(events, engine_probe::arg_bool(a, "enforce_membership", true)))
      out.push_back(r.to_json());
    return out;
  });
});

ProbeRegistration r_st_current("kernel.current_state", [](const Json& a, ProbeContext&) {
  // The query is built from the top-level arguments, not from a nested object as the event of the
  // ingest lanes is.
  return guarded([&] { return open_kernel().current_state(engine_probe::state_probe::query_of(a)).to_json(); });
});

ProbeRegistration r_st_as_of("kernel.state_as_of", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    // A missing "valid_at" is passed as an empty string, while a missing "known_at" stays an empty
    // optional, so only for the second can the kernel tell absent from empty.
    return open_kernel()
        .state_as_of(engine_probe::state_probe::query_of(a), engine_probe::arg_opt_string(a, "valid_at").value_or(""),
                     engine_probe::arg_opt_string(a, "known_at"))
        .to_json();
  });
});

ProbeRegistration r_st_history("kernel.state_history", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    Json out = Json::array();
    for (auto& item : open_kernel().state_history(engine_probe::state_probe::query_of(a))) out.push_back(std::move(item));
    return out;
  });
});

ProbeRegistration r_st_evidence("kernel.state_surface_evidence", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    Json out = Json::array();
    // The four scope names are required, but the channel is not: without one an empty string is
    // passed in its place.
    for (const auto& row : open_kernel().state_surface_evidence(
             engine_probe::arg_string(a, "tenant_id"), engine_probe::arg_string(a, "project_id"),
             engine_probe::arg_string(a, "subject_principal_id"), engine_probe::arg_string(a, "namespace"),
             engine_probe::arg_opt_string(a, "channel_id").value_or(""),
             engine_probe::arg_bool(a, "enforce_membership", true)))
      out.push_back(row.to_json());
    return out;
  });
});

// {"raw", "scope" (a dialogue scope), "extractor_version", "enforce_membership"?,
//  "strict"?}: the model of --model/--ollama extracts; promotion decides
// with --decisions when given.
ProbeRegistration r_st_rung3("kernel.ingest_rung3_dialogue", [](const Json& a, ProbeContext& ctx) {
  return guarded([&] {
    k::Rung3DialogueOptions o;
    o.scope = engine_probe::state_probe::dialogue_scope_of(engine_probe::arg_value(a, "scope"));
    o.extractor_version = engine_probe::arg_string(a, "extractor_version");
    // The model is taken without a flag, unlike in the lanes that use model_option, because
    // extraction is the work of this lane. The decision client below is separate and serves the
    // promotion step.
    o.extract_fn = ctx.model();
    o.enforce_membership = engine_probe::arg_bool(a, "enforce_membership", true);
    // Strict is the default, so a caller who wants the other mode has to pass false.
    o.strict = engine_probe::arg_bool(a, "strict", true);
    o.decision.engine_client = ctx.decision_client();
    // A missing "raw" is handed over as empty text, which leaves the verdict on it to the kernel
    // and not to the argument reader.
    return open_kernel().ingest_rung3_dialogue(engine_probe::arg_opt_string(a, "raw").value_or(""), o);
  });
});

// Reads the scope shared by the two routing lanes. Tenant, project and subject are required; an
// absent channel becomes an empty string, while actor and namespace stay empty optionals. It is
// called inside guarded, so its refusals pass through the same layers as the lane's.
engine::memory::state_rung3::StateRouteScope route_scope_of(const Json& a) {
  engine::memory::state_rung3::StateRouteScope s;
  s.tenant_id = engine_probe::arg_string(a, "tenant_id");
  s.project_id = engine_probe::arg_string(a, "project_id");
  s.subject_principal_id = engine_probe::arg_string(a, "subject_principal_id");
  s.channel_id = engine_probe::arg_opt_string(a, "channel_id").value_or("");
  s.actor_principal_id = engine_probe::arg_opt_string(a, "actor_principal_id");
  s.namespace_ = engine_probe::arg_opt_string(a, "namespace");
  s.enforce_membership = engine_probe::arg_bool(a, "enforce_membership", true);
  // Absent and null keep the default of StateRouteScope. Any other value goes through
  // common::is_set, so no JSON boolean is demanded here.
  if (const auto it = a.find("assume_current_when_unmarked"); it != a.end() && !it->is_null())
    s.assume_current_when_unmarked = common::is_set(*it);
  return s;
}

// One body for both lanes, so they read the same arguments and differ only in the kernel method
// called. The scope is read before the kernel is looked up, so a missing tenant is reported ahead
// of a missing kernel.
Json route_lane(const Json& a, ProbeContext& ctx, bool canonical) {
  return guarded([&] {
    const auto scope = route_scope_of(a);
    const std::string question = engine_probe::arg_opt_string(a, "question").value_or("");
    engine::memory::bridges::DecisionArgs decision;
    decision.engine_client = ctx.decision_client();
    auto& kern = open_kernel();
    return (canonical ? kern.retrieve_canonical_state(question, scope, decision)
                      : kern.route_state_question(question, scope, decision))
        .to_json();
  });
}

ProbeRegistration r_st_route("kernel.route_state_question",
                             [](const Json& a, ProbeContext& ctx) { return route_lane(a, ctx, false); });
ProbeRegistration r_st_canonical("kernel.retrieve_canonical_state",
                                 [](const Json& a, ProbeContext& ctx) { return route_lane(a, ctx, true); });

// ---- conversational lanes ----
// Errors: {"error": "CardLociDisabled" | "CardLociError", ...} beside the
// state kinds. Sources, retrieval options and the scripted reranker as for
// the card and loci functions; "embedder" given is the lane's embed_fn.

template <class F>
Json card_guarded(F&& f) {
  namespace cl = engine::memory::card_loci;
  // Adds the card kinds as the innermost layer, so they are answered before the state kinds and
  // typed are tried. CardLociDisabled stands above CardLociError so that it keeps its own kind
  // even where the second handler would match it too.
  return guarded([&]() -> Json {
    try {
      return f();
    } catch (const cl::CardLociDisabled& e) {
      return engine_probe::state_probe::error_of("CardLociDisabled", e);
    } catch (const cl::CardLociError& e) {
      return engine_probe::state_probe::error_of("CardLociError", e);
    }
  });
}

// An absent or null embedder gives no function and does not touch the kernel. A given one is built
// against the configuration of the open kernel, so it throws when no kernel has been opened.
std::optional<engine::memory::llm::EmbedFn> embedder_option(const Json& a, ProbeContext& ctx) {
  if (!a.contains("embedder") || a["embedder"].is_null()) return std::nullopt;
  return engine_probe::embedder_arg(a, ctx, open_kernel().cfg).fn;
}

ProbeRegistration r_cv_ingest("kernel.ingest_conversational_evidence", [](const Json& a, ProbeContext&) {
  return card_guarded([&] {
    return open_kernel()
        .ingest_conversational_evidence(engine_probe::sources_of(a),
                                        engine_probe::arg_bool(a, "enforce_membership", true))
        .to_json();
  });
});

// Scope as for index_surface_embeddings; "embedding_model"? absent: the configured one.
ProbeRegistration r_cv_index("kernel.index_conversational_memory", [](const Json& a, ProbeContext& ctx) {
  return card_guarded([&] {
    // The four ids fall back to empty strings and are not required here, unlike in route_scope_of,
    // so the kernel gets to judge an incomplete scope.
    engine::memory::card_loci::EvidenceScope scope;
    scope.tenant_id = engine_probe::arg_opt_string(a, "tenant_id").value_or("");
    scope.project_id = engine_probe::arg_opt_string(a, "project_id").value_or("");
    scope.subject_principal_id = engine_probe::arg_opt_string(a, "subject_principal_id").value_or("");
    scope.channel_id = engine_probe::arg_opt_string(a, "channel_id").value_or("");
    scope.actor_principal_id = engine_probe::arg_opt_string(a, "actor_principal_id");
    scope.namespace_ = engine_probe::arg_opt_string(a, "namespace");
    scope.enforce_membership = engine_probe::arg_bool(a, "enforce_membership", true);
    return open_kernel()
        .index_conversational_memory(scope, embedder_option(a, ctx), engine_probe::arg_opt_string(a, "embedding_model"))
        .to_json();
  });
});

// "question" and the retrieval's options by name; a packer, reranker or
// model option present counts as given ("reranker": null is passed as none).
// Answers {"result": packet or error, "rerank_calls"}.
ProbeRegistration r_cv_retrieve("kernel.retrieve_conversational_memory", [](const Json& a, ProbeContext& ctx) {
  // Created outside card_guarded so that it outlives a failure: when retrieval throws after the
  // reranker has run, the answer still lists those calls beside the error.
  auto rerank_calls = std::make_shared<Json>(Json::array());
  Json result = card_guarded([&] {
    k::ConversationalRetrieveOptions o;
    o.base = engine_probe::retrieve_options(a);
    // Has to follow the assignment of o.base, which would overwrite a client set earlier.
    o.base.engine_client = ctx.decision_client();
    // Keeps "not given" apart from "false": {"packer_enabled": false} stores false in the
    // optional, while a missing key leaves it empty.
    const auto flag = [&](const char* name, std::optional<bool>& field) {
      if (a.contains(name)) field = engine_probe::arg_bool(a, name, false);
    };
    // The same rule for integers, so a 0 counts as given and is not mistaken for a missing option.
    const auto number = [&](const char* name, std::optional<std::int64_t>& field) {
      if (a.contains(name)) field = engine_probe::arg_int(a, name);
    };
    flag("packer_enabled", o.packer_enabled);
    flag("packer_query_routing", o.packer_query_routing);
    number("packer_max_sessions", o.packer_max_sessions);
    number("packer_budget_tokens", o.packer_budget_tokens);
    number("packer_min_chunks", o.packer_min_chunks);
    number("packer_max_chunks", o.packer_max_chunks);
    number("rerank_candidate_k", o.rerank_candidate_k);
    number("rerank_location_k", o.rerank_location_k);
    o.reranker_version = engine_probe::arg_opt_string(a, "reranker_version");
    // Three cases: no key leaves rerank_fn untouched, null assigns an empty optional, and anything
    // else assigns a scripted reranker that writes to rerank_calls. Both branches are spelled as
    // optionals because the conditional needs one common type.
    if (a.contains("reranker")) {
      o.rerank_fn = a["reranker"].is_null()
                        ? std::optional<engine::memory::card_loci::Reranker>()
                        : std::optional(engine_probe::reranker_of(a["reranker"], rerank_calls));
    }
    o.embed_fn = embedder_option(a, ctx);
    o.embedding_model = engine_probe::arg_opt_string(a, "embedding_model");
    return open_kernel()
        .retrieve_conversational_memory(engine_probe::arg_opt_string(a, "question").value_or(""), o)
        .to_json();
  });
  // The log is copied only now, after the lane has finished, so it holds all the calls made during
  // retrieval.
  return Json{{"result", std::move(result)}, {"rerank_calls", *rerank_calls}};
});

// ---- the agent-framework retriever ----
// {"fields": {...by name}, "query" (null: none), "packet"? (present: a
// scripted retrieval answering it; absent: the production retrieval),
// "async"?} -> {"documents": [{"page_content", "metadata"}], "calls"} or
// {"error": "ValueError" | "TypeError" | "RuntimeError", ...}.
ProbeRegistration r_langchain("langchain.retrieve", [](const Json& a, ProbeContext&) {
  namespace lc = engine::integrations::langchain;
  // Shared with the scripted retrieval, which is moved into the retriever and could not otherwise
  // be read from here.
  auto calls = std::make_shared<Json>(Json::array());
  Json out = typed([&]() -> Json {
    try {
      const Json fields = a.value("fields", Json::object());
      lc::RetrieverFields f;
      // Overwrites a field only when its key is present, so the defaults of RetrieverFields stand
      // for the rest.
      const auto text = [&](const char* name, std::string& field) {
        if (fields.contains(name)) field = fields[name].get<std::string>();
      };
      text("tenant_id", f.tenant_id);
      text("project_id", f.project_id);
      text("subject_principal_id", f.subject_principal_id);
      text("channel_id", f.channel_id);
      text("actor_principal_id", f.actor_principal_id);
      text("observed_before", f.observed_before);
      text("query_type", f.query_type);
      f.require_complete = fields.value("require_complete", true);
      f.return_abstentions = fields.value("return_abstentions", false);
      if (a.contains("packet")) {
        // The closure owns a copy of the packet and answers it on every call, recording the
        // arguments first. Without "packet" the retrieve_fn stays unset and the reported call list
        // is empty.
        f.retrieve_fn = [calls, packet = a["packet"]](const Json& kwargs) {
          calls->push_back(kwargs);
          return packet;
        };
      }
      // Moves the fields away, so everything that fills f has to come before this line.
      const lc::QuillmereRetriever retriever(std::move(f));
      const std::optional<std::string> query = engine_probe::arg_opt_string(a, "query");
      // The asynchronous path is waited for with get() inside the try, so both paths deliver their
      // documents and errors through the same code below.
      const auto docs = engine_probe::arg_bool(a, "async", false) ? retriever._aget_relevant_documents(query).get()
                                                                 : retriever._get_relevant_documents(query);
      Json documents = Json::array();
      for (const auto& d : docs) documents.push_back(Json{{"page_content", d.page_content}, {"metadata", d.metadata}});
      return Json{{"documents", std::move(documents)}};
    } catch (const engine::RuntimeError& e) {
      return Json{{"error", "RuntimeError"}, {"message", e.what()}};
    }
  });
  // A successful answer holds only "documents", so the key "error" reliably marks a refusal, and
  // refusals are returned without the calls.
  if (!out.contains("error")) out["calls"] = *calls;
  return out;
});

// ---- identity ----

template <class Fn>
Json on_identity_conn(ProbeContext& ctx, Fn&& fn) {
  // Runs one identity step on the right connection and answers null when it did not throw. The
  // callback's outcome shows only through exceptions, so for authorize_channel_context null means
  // that access was granted.
  return typed([&] {
    // Depends on a kernel object being present, not on its being open: after kernel.close the step
    // still goes to that kernel and does not fall back to --db.
    if (the_kernel()) {
      // The connection is lent by _read for the length of the callback, so fn must not keep a
      // reference to it.
      the_kernel()->_read([&](core::Connection& conn) { fn(conn); });
    } else {
      fn(ctx.db());
    }
    return Json(nullptr);
  });
}

ProbeRegistration r_schema("apply_identity_schema", [](const Json&, ProbeContext& ctx) {
  return on_identity_conn(ctx, [](core::Connection& conn) { id::apply_identity_schema(conn); });
});

ProbeRegistration r_channel("create_channel", [](const Json& a, ProbeContext& ctx) {
  return on_identity_conn(ctx, [&](core::Connection& conn) {
    id::create_channel(conn, engine_probe::arg_string(a, "tenant_id"), engine_probe::arg_string(a, "channel_id"),
                       engine_probe::arg_string(a, "project_id"), engine_probe::arg_string(a, "channel_kind"),
                       engine_probe::arg_string(a, "owner_principal_id"));
  });
});

ProbeRegistration r_membership("set_membership", [](const Json& a, ProbeContext& ctx) {
  return on_identity_conn(ctx, [&](core::Connection& conn) {
    // Without "role" and "active" the call asks for an active "member"; passing "active": false is
    // how a membership is set inactive.
    id::set_membership(conn, engine_probe::arg_string(a, "tenant_id"), engine_probe::arg_string(a, "channel_id"),
                       engine_probe::arg_string(a, "principal_id"),
                       engine_probe::arg_opt_string(a, "role").value_or("member"),
                       engine_probe::arg_bool(a, "active", true));
  });
});

ProbeRegistration r_authorize("authorize_channel_context", [](const Json& a, ProbeContext& ctx) {
  return on_identity_conn(ctx, [&](core::Connection& conn) {
    // The action falls back to "answer", so a test of any other permission has to name it.
    id::authorize_channel_context(conn, engine_probe::arg_string(a, "tenant_id"),
                                  engine_probe::arg_string(a, "project_id"), engine_probe::arg_string(a, "channel_id"),
                                  engine_probe::arg_string(a, "actor_principal_id"),
                                  engine_probe::arg_string(a, "subject_principal_id"),
                                  engine_probe::arg_opt_string(a, "action").value_or("answer"));
  });
});

}  // namespace
