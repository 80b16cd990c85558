/*
 * Decides whether a candidate fact is new, repeats something stored, merges into a fact, replaces
 * one or is quarantined. If assertions are on and the text yields triples, those go to the
 * assertion route and the fact path is not taken. Otherwise a short-lived route object checks for
 * an exact repeat, embeds the text, collects similarities for a preflight decision and consults
 * the model only when told to judge. A second decision, finalize, turns the model's verdict into a
 * write. The vector, matches and abstraction found on the way are shared state that the later
 * steps rely on, and each way out passes one outcome to the audit callback.
 */
#include "engine/memory/write/gate/candidate_gate.hpp"

#include <algorithm>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/memory/policy/bridges/private_gate_policy.hpp"
#include "engine/memory/base/readings/symbols.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/facts.hpp"
#include "engine/memory/base/store/sketch.hpp"

namespace engine::memory::gate {

// The four verdict words are the ones judge() recognises; it turns any other word into "unknown".
const std::string _LOCAL_GATE_PROMPT =
    "Compare the CANDIDATE with the numbered EXISTING memories.\n"
    "Return JSON only: {\"verdict\":\"duplicate|merge|contradict|novel\",\"merged_text\":\"optional\"}.\n"
    "duplicate means the same fact; merge means compatible details can be combined;\n"
    "contradict means the candidate replaces an incompatible value; novel means none\n"
    "of those.  Do not invent information.\n"
    "\n"
    "CANDIDATE:\n"
    "{candidate}\n"
    "\n"
    "EXISTING:\n"
    "{matches}\n";

namespace {

using json = nlohmann::ordered_json;
using bridges::Json;

// The most matches the judge is shown.
constexpr std::int64_t kJudgeMatches = 3;

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A JSON value "converted to text" the way the scripting world prints it.
std::string text_form(const json& value) { return value.is_string() ? value.get<std::string>() : common::dumps(value); }

// Serves one candidate and one call of run(). It keeps references to the connection, candidate,
// arguments and configuration, so it must not outlive the call that created it.
class FactRoute {
 public:
  FactRoute(core::Connection& conn, std::string_view project_id, const CandidateFact& candidate,
            const CandidateArgs& args, const LocalRuntimeConfig& cfg, AuditLog log)
      : conn_(conn), project_(project_id), candidate_(candidate), args_(args), cfg_(cfg), log_(std::move(log)) {}

  GateOutcome run() {
    // Comes first because a repeat found here needs neither an embedding nor a model call.
    if (const auto dup = ledger::find_exact_duplicate(conn_, project_, candidate_.text)) {
      Json features = Json::object();
      features["exact_duplicate"] = true;
      if (bridges::route_gate("preflight", features, args_.decision).action == "duplicate_exact") {
        ledger::reinforce_fact(conn_, *dup);
        return log_({.decision = std::string(DUPLICATE_EXACT), .fact_id = dup, .matched_fact_id = dup, .max_sim = 1.0});
      }
      // The same text is already stored, so any other answer is recorded as quarantined without
      // writing a second fact.
      return log_({.decision = std::string(QUARANTINED), .matched_fact_id = dup});
    }

    vec_ = args_.embed_fn(candidate_.text);
    blob_ = store::pack_embedding(vec_);
    // Read before the candidate's own vector can enter the sketch; afterwards the candidate would
    // be compared with itself.
    if (cfg_.sketch_on) sketch_ = store::sketch_similarity_for(conn_, project_, vec_, cfg_);
    // Only the nearest few are ever read (the judge sees at most three): a
    // shorter list raises the scan's floor sooner, so that it scores fewer
    // rows, and leaves the ones read as they were.
    matches_ = _top_matches(conn_, project_, vec_, std::min<std::int64_t>(cfg_.candidate_scan_limit, kJudgeMatches));
    // No match is reported as -1.0, the lowest cosine. The separate fact_match feature tells it
    // from a real similarity of that value.
    const double fact_sim = matches_.empty() ? -1.0 : matches_.front().similarity;
    std::tie(abstraction_, abstraction_sim_) = _best_abstraction(conn_, project_, vec_);

    Json features = Json::object();
    features["exact_record"] = candidate_.type == "exact_record";
    features["retain_all_turns"] = cfg_.retain_all_turns;
    features["sketch_available"] = sketch_.has_value();
    features["sketch_similarity"] = sketch_.value_or(-1.0);
    features["fact_match"] = !matches_.empty();
    features["fact_similarity"] = fact_sim;
    features["abstraction_match"] = abstraction_.has_value();
    features["abstraction_similarity"] = abstraction_sim_;
    features["cosine_auto_duplicate"] = cfg_.cosine_auto_dup;
    const auto preflight = bridges::route_gate("preflight", features, args_.decision);
    const double max = preflight.max_similarity;
    const std::string& action = preflight.action;

    // write_novel() leaves max_sim unset because its two callers take the maximum from different
    // decisions, preflight here and finalize in judge().
    if (action == "novel") {
      GateOutcome out = write_novel();
      out.max_sim = max;
      return log_(std::move(out));
    }
    // The row matched is an abstraction, so the outcome names no fact id. This UPDATE goes
    // straight to the connection and needs the explicit commit_write() after it.
    if (action == "duplicate_abstraction" && abstraction_) {
      conn_.execute("UPDATE abstractions SET uses = uses + 1, last_accessed = datetime('now') WHERE id = ?",
                    {*abstraction_});
      ledger::commit_write(conn_);
      return log_({.decision = std::string(DUPLICATE), .max_sim = max});
    }
    if (action == "duplicate_fact" && !matches_.empty()) {
      ledger::reinforce_fact(conn_, nearest());
      return log_({.decision = std::string(DUPLICATE), .fact_id = nearest(), .matched_fact_id = nearest(), .max_sim = max});
    }
    if (action == "judge" && !matches_.empty()) return log_(judge(fact_sim));
    // An action whose requirement is missing, such as judge without a match, ends here too, and no
    // fact is written.
    return log_({.decision = std::string(QUARANTINED), .max_sim = max});
  }

 private:
  // Needs a non-empty match list, so callers test for that first. The front entry is the one whose
  // similarity was reported as fact_similarity.
  std::int64_t nearest() const { return matches_.front().id; }

  // Called after a row holding the candidate's own vector was written, as novel or as a
  // replacement. Duplicates and merges leave the sketch as it is.
  void maintain_sketch() {
    if (cfg_.sketch_on) store::update_sketch_with_embedding(conn_, project_, vec_, cfg_);
  }

  // The row is created first because the note needs its id. The sketch similarity returned is the
  // one read before this candidate was added.
  GateOutcome write_novel() {
    const auto id = ledger::create_fact(conn_, project_,
                                        {.type = candidate_.type,
                                         .text = candidate_.text,
                                         .embedding = blob_,
                                         .importance = candidate_.importance,
                                         .source_episode_ids = args_.source_episode_ids,
                                         .valid_from = non_empty(candidate_.valid_from),
                                         .status = "active"});
    note_fact_created(conn_, project_, id, candidate_.text, candidate_.type, blob_);
    maintain_sketch();
    return {.decision = std::string(NOVEL), .fact_id = id, .sketch_sim = sketch_};
  }

  // Calls the model once and expects at least one match. The verdict is only a feature for the
  // finalize decision, and it is that decision's action which selects the write below.
  GateOutcome judge(double fact_sim) {
    std::string lines;
    for (std::size_t i = 0; i < matches_.size() && i < static_cast<std::size_t>(kJudgeMatches); ++i) {
      if (i) lines += "\n";
      // Each match becomes a line such as "[12] text", with the stored fact id in the brackets.
      lines += "[" + std::to_string(matches_[i].id) + "] " + matches_[i].text;
    }
    const std::string prompt =
        common::replace_all(common::replace_all(_LOCAL_GATE_PROMPT, "{candidate}", candidate_.text), "{matches}", lines);
    std::string status = "ok";
    json verdict_map = json::object();
    // A failing model call does not abort the gate: it is logged and goes to the decision as
    // status "error". A reply that is not a JSON object does not throw; it comes back as an empty
    // object and gets status "empty" below.
    try {
      verdict_map = _parse_verdict(args_.judge_fn(prompt));
    } catch (const std::exception& e) {
      common::named_logger(GATE_LOGGER)->warn("local gate judge failed: {}", e.what());
      verdict_map = json::object();
      status = "error";
    }
    if (verdict_map.empty() && status == "ok") status = "empty";
    // A reply of " Merge " is read as "merge". A missing verdict, or one that is not a string,
    // stays "unknown".
    std::string verdict = "unknown";
    if (const auto it = verdict_map.find("verdict"); it != verdict_map.end() && it->is_string())
      verdict = common::lower(common::strip(it->get_ref<const std::string&>()));
    if (verdict != "novel" && verdict != "merge" && verdict != "duplicate" && verdict != "contradict")
      verdict = "unknown";

    Json features = Json::object();
    features["judge_status"] = status;
    features["judge_verdict"] = verdict;
    features["matched_exact_record"] = matches_.front().type == "exact_record";
    features["retain_near_band"] = cfg_.text_gate_retain_all;
    // Constant, because run() enters this method only with a match in hand.
    features["fact_match"] = true;
    features["fact_similarity"] = fact_sim;
    features["abstraction_match"] = abstraction_.has_value();
    features["abstraction_similarity"] = abstraction_sim_;
    const auto finalize = bridges::route_gate("finalize", features, args_.decision);
    const double max = finalize.max_similarity;
    const std::string& action = finalize.action;
    const std::int64_t near = nearest();

    if (action == "duplicate_fact") {
      ledger::reinforce_fact(conn_, near);
      return {.decision = std::string(DUPLICATE), .fact_id = near, .matched_fact_id = near, .max_sim = max,
              .llm_used = true};
    }
    if (action == "merge") {
      // Without a usable merged_text the candidate's own text becomes the merged text. A value
      // that is not a string is stored in its JSON form, so 42 becomes "42".
      const auto merged_it = verdict_map.find("merged_text");
      const std::string merged = merged_it != verdict_map.end() && common::is_set(*merged_it)
                                     ? text_form(*merged_it)
                                     : candidate_.text;
      // The merged text needs its own embedding, as blob_ belongs to the candidate's text.
      // Computing it before the merge means that a failing embedding call leaves the stored fact
      // unchanged.
      const std::string merged_blob = store::pack_embedding(args_.embed_fn(merged));
      ledger::merge_fact(conn_, near,
                         {.new_text = merged, .new_embedding = merged_blob, .add_episode_ids = args_.source_episode_ids});
      note_fact_merged(conn_, project_, near, merged, merged_blob);
      return {.decision = std::string(MERGE), .fact_id = near, .matched_fact_id = near, .max_sim = max,
              .llm_used = true};
    }
    if (action == "contradict") {
      // Returns the id of the replacement row; near stays the id of the fact it retires, and the
      // note below needs both.
      const auto id = ledger::supersede_fact(conn_, near,
                                             {.type = candidate_.type,
                                              .text = candidate_.text,
                                              .embedding = blob_,
                                              .importance = candidate_.importance,
                                              .source_episode_ids = args_.source_episode_ids});
      note_fact_superseded(conn_, project_, near, id, candidate_.text, candidate_.type, blob_);
      maintain_sketch();
      return {.decision = std::string(CONTRADICT), .fact_id = id, .matched_fact_id = near, .max_sim = max,
              .llm_used = true};
    }
    if (action == "novel") {
      GateOutcome out = write_novel();
      out.max_sim = max;
      out.llm_used = true;
      // Records the nearest fact the model compared against, although the candidate got a row of
      // its own.
      out.matched_fact_id = near;
      return out;
    }
    return {.decision = std::string(QUARANTINED), .matched_fact_id = near, .max_sim = max, .llm_used = true};
  }

  core::Connection& conn_;
  std::string project_;
  const CandidateFact& candidate_;
  const CandidateArgs& args_;
  const LocalRuntimeConfig& cfg_;
  AuditLog log_;
  std::vector<double> vec_;
  std::string blob_;
  // Stays empty when the sketch is switched off, and the features then carry -1.0 with
  // sketch_available false.
  std::optional<double> sketch_;
  std::vector<Match> matches_;
  std::optional<std::int64_t> abstraction_;
  double abstraction_sim_ = -1.0;
};

}  // namespace

// Malformed JSON and valid JSON of another kind, such as an array or a bare string, both come back
// as an empty object, so the caller can look up keys without checking the type.
json _parse_verdict(const std::string& raw) {
  try {
    json value = common::parse_json(raw);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return json::object();
}

GateOutcome process_candidate(core::Connection& conn, std::string_view project_id,
                              const CandidateFact& candidate, const CandidateArgs& args) {
  const LocalRuntimeConfig loaded = args.config ? LocalRuntimeConfig{} : LocalRuntimeConfig::load();
  const LocalRuntimeConfig& cfg = args.config ? *args.config : loaded;
  const AuditLog log = make_audit_log(conn, std::string(project_id), candidate.text);

  // When extraction yields no triple, control drops to the fact route at the end, so the candidate
  // still gets a decision.
  if (cfg.assertions_on && args.triple_fn) {
    std::vector<Triple> triples;
    if (cfg.multi_value_extraction) {
      triples = fact_ingest::extract_triples(candidate.text, args.triple_fn, &cfg);
    } else if (auto one = fact_ingest::extract_triple(candidate.text, args.triple_fn, &cfg)) {
      triples.push_back(std::move(*one));
    }
    if (!triples.empty()) {
      // Extracted once from the whole text and shared by all its triples.
      auto [symbols, files] = readings::extract_symbols(candidate.text);
      AssertionArgs assertion{.source_episode_ids = args.source_episode_ids,
                              .embed_fn = args.embed_fn,
                              .config = &cfg,
                              .referenced_symbols = std::move(symbols),
                              .referenced_files = std::move(files),
                              .decision = args.decision};
      GateOutcome last;
      // Each triple is decided and audited by itself, but the caller receives only the last
      // outcome: three triples leave three audit rows and return the third result. If one throws,
      // those before it have already been routed.
      for (const Triple& triple : triples) last = _route_assertion(conn, project_id, candidate, triple, assertion, cfg, log);
      return last;
    }
  }
  return FactRoute(conn, project_id, candidate, args, cfg, log).run();
}

}  // namespace engine::memory::gate
