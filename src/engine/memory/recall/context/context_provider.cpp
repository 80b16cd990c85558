#include "engine/memory/recall/context/context_provider.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "common/hashing.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/code/code_recall/recall_ranking.hpp"
#include "engine/memory/policy/bridges/candidate_keys.hpp"
#include "engine/memory/policy/bridges/private_contradiction_policy.hpp"
#include "engine/memory/policy/bridges/private_resurrection_policy.hpp"
#include "engine/memory/policy/bridges/private_retrieval_policy.hpp"
#include "engine/memory/write/consolidation/review_queue.hpp"
#include "engine/memory/recall/context/answer_shape_router.hpp"
#include "engine/memory/recall/context/date_instruction.hpp"
#include "engine/memory/recall/context/line_ids.hpp"
#include "engine/memory/recall/context/pack.hpp"
#include "engine/memory/recall/context/recall_router.hpp"
#include "engine/memory/base/ledger/assertion_history.hpp"
#include "engine/memory/base/ledger/audit.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/invariants.hpp"
#include "engine/memory/write/proposal/propose.hpp"
#include "engine/memory/recall/session_recall/recall_block.hpp"
#include "engine/memory/recall/session_recall/retrieval.hpp"
#include "engine/memory/base/store/routable.hpp"
#include "settings/product.hpp"

namespace engine::memory::context {

namespace {

using bridges::CandidateKey;
using bridges::CandidateKeySet;
using core::Value;
using Clock = std::chrono::steady_clock;

constexpr std::string_view HISTORY_HEADER =
    "[HISTORY — superseded values, shown because the query asks about the past; the CURRENT values above remain "
    "authoritative]\n";
constexpr std::string_view RECALL_HEADER = "[WARNED — recall layer (retrieved, unverified; the ledger owns current truth)]\n";
constexpr std::string_view CODE_HEADER = "[WARNED — code recall (current source, staleness-gated; verify by reading)]\n";
constexpr std::string_view BANNER_LABEL = "[WARNED — changed since indexing; verify against current source]\n";
constexpr std::string_view BODY_LABEL = "[CERTAIN — deterministic current values from the supersession ledger]\n";
constexpr std::string_view CLOSING_LINE =
    "[UNKNOWN] Anything not stated above is NOT asserted by memory — do not assume it.";
constexpr std::size_t SIDE_SECTION_MAX = 8;

std::shared_ptr<spdlog::logger> log() { return common::named_logger(CONTEXT_PROVIDER_LOGGER); }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

CandidateKey key_of(const store::Proposed& p) { return {p.routable.kind, p.routable.id}; }

std::string hash16(std::string_view text) { return common::sha256_hex(text).substr(0, 16); }

// "- " + each of the first `limit` hits, joined by line feeds, after the header.
std::string listed_section(std::string_view header, const std::vector<std::string>& hits, std::size_t limit) {
  std::string out(header);
  const std::size_t n = std::min(limit, hits.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += "- " + hits[i];
  }
  return out + "\n";
}

// A code-recall hit as its first line and the lines of its body, with the
// file line of its first body line (0 when the hit does not say) and, per
// body line below the head, how well it matches the question: the
// question's words it holds that the head does not, each weighted by how
// few of the body's lines hold it (a word on every line says nothing about
// where the answer is).
struct HitLines {
  std::string head;
  std::vector<std::string_view> body;  // views into the hit
  std::size_t longest = 0;             // code points of the body, line feeds included
  std::int64_t first_line = 0;
  std::vector<double> matches;
};

// The first file line a hit's head names: "... (file, lines 12-40):" or
// "... (file, line 12):".
std::int64_t first_line_of(std::string_view head) {
  static const common::Regex lines(R"(, lines? (\d+)(?:-\d+)?\):$)");
  const auto m = lines.search(head);
  if (!m) return 0;
  return common::parse_int(m->str(1)).value_or(0);
}

std::vector<HitLines> split_hits(const std::vector<std::string>& hits, std::size_t limit, std::string_view question) {
  std::set<std::string> wanted;
  for (auto& w : code_recall::question_words(question)) wanted.insert(std::move(w));
  std::vector<HitLines> out;
  for (std::size_t i = 0; i < std::min(limit, hits.size()); ++i) {
    const std::string_view hit = hits[i];
    const std::size_t first = hit.find('\n');
    HitLines lines{std::string(hit.substr(0, first)), {}, 0, 0, {}};
    lines.first_line = first_line_of(lines.head);
    for (std::size_t at = first; at != std::string_view::npos;) {
      const std::size_t next = hit.find('\n', at + 1);
      lines.body.push_back(hit.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
      at = next;
    }
    // The head (the first line, and a docstring right below it) says what
    // the scope is and is what a cut body keeps anyway: the question's
    // words it holds do not tell where in the body the answer is.
    std::size_t head_end = lines.body.empty() ? 0 : 1;
    if (head_end < lines.body.size()) {
      const std::string_view doc = common::strip(lines.body[head_end]);
      if (doc.starts_with(R"(""")") || doc.starts_with("'''")) {
        const std::string_view quote = doc.substr(0, 3);
        std::size_t k = head_end;
        const bool closed_here = doc.size() >= 6 && doc.ends_with(quote);
        while (!closed_here && k + 1 < lines.body.size() && !common::strip(lines.body[k + 1]).ends_with(quote)) ++k;
        head_end = std::min(lines.body.size(), (closed_here ? k : k + 1) + 1);
      }
    }
    std::set<std::string> shown;
    std::vector<std::set<std::string>> held(lines.body.size());
    std::map<std::string, int> lines_with;
    for (std::size_t k = 0; k < lines.body.size(); ++k) {
      lines.longest += common::cp_len(lines.body[k]) + 1;
      for (auto& w : code_recall::recall_words(lines.body[k])) {
        if (!wanted.contains(w)) continue;
        if (k < head_end) shown.insert(w);
        held[k].insert(std::move(w));
      }
      for (const auto& w : held[k]) ++lines_with[w];
    }
    const double n = static_cast<double>(lines.body.size());
    for (std::size_t k = 0; k < held.size(); ++k) {
      double score = 0;
      if (k >= head_end)
        for (const auto& w : held[k])
          if (!shown.contains(w)) score += std::log(1.0 + n / lines_with[w]);
      lines.matches.push_back(score);
    }
    out.push_back(std::move(lines));
  }
  return out;
}

// Room for each line that stands for lines left out of a cut body ("… 12
// more lines not shown", "… lines 130-141 not shown" and its line feed,
// at most 31 code points).
constexpr std::size_t CUT_NOTE_ROOM = 32;

// The note for body lines [from, to) left out.
std::string cut_note(const HitLines& hit, std::size_t from, std::size_t to) {
  const std::size_t n = to - from;
  if (hit.first_line <= 0) return "… " + std::to_string(n) + (n == 1 ? " more line" : " more lines") + " not shown";
  const auto line = [&](std::size_t k) { return std::to_string(hit.first_line + static_cast<std::int64_t>(k)); };
  return n == 1 ? "… line " + line(from) + " not shown" : "… lines " + line(from) + "-" + line(to - 1) + " not shown";
}

// The body lines kept of a hit within `room` code points: when the
// question matched a line past the top, its first line (what the scope is)
// and the lines around the best-matching line, else its top lines.
std::vector<bool> kept_lines(const HitLines& hit, std::size_t room) {
  const std::size_t n = hit.body.size();
  std::vector<bool> keep(n, false);
  const auto cost = [&](std::size_t k) { return common::cp_len(hit.body[k]) + 1; };
  // The first line is kept anyway: the best line is looked for below it.
  std::size_t best = 0;
  for (std::size_t k = 1; k < n; ++k)
    if (hit.matches[k] > hit.matches[best] || (best == 0 && hit.matches[k] > 0)) best = k;
  std::size_t used = 0;
  const auto take = [&](std::size_t k) {
    if (keep[k] || used + cost(k) > room) return false;
    keep[k] = true;
    used += cost(k);
    return true;
  };
  if (n == 0) return keep;
  if (best == 0 || !take(0)) {
    for (std::size_t k = 0; k < n && take(k);) ++k;
    return keep;
  }
  // A window that grows from the best line, a line below and a line above
  // in turn, while both fit.
  if (!take(best)) return keep;
  std::size_t low = best, high = best;
  for (bool grew = true; grew;) {
    grew = false;
    if (high + 1 < n && take(high + 1)) ++high, grew = true;
    if (low > 1 && take(low - 1)) --low, grew = true;
  }
  return keep;
}

// The section with the first `count` hits. A body longer than `cap` code
// points (line feeds included) keeps the lines of kept_lines that leave room
// for its notes within `cap`, each run of lines left out standing as one
// note. A body that the notes would not shorten is never cut, so a larger
// `cap` never gives a shorter section.
std::string code_section(std::string_view header, const std::vector<HitLines>& hits, std::size_t count,
                         std::size_t cap) {
  std::string out(header);
  for (std::size_t i = 0; i < count; ++i) {
    const HitLines& hit = hits[i];
    if (i > 0) out += '\n';
    out += "- " + hit.head;
    const bool whole = hit.longest <= cap || hit.longest <= 2 * CUT_NOTE_ROOM;
    const std::size_t room = whole ? hit.longest : cap > 2 * CUT_NOTE_ROOM ? cap - 2 * CUT_NOTE_ROOM : 0;
    const std::vector<bool> keep = whole ? std::vector<bool>(hit.body.size(), true) : kept_lines(hit, room);
    for (std::size_t k = 0; k < hit.body.size();) {
      if (keep[k]) {
        out += '\n';
        out += hit.body[k];
        ++k;
        continue;
      }
      std::size_t end = k;
      while (end < hit.body.size() && !keep[end]) ++end;
      out += "\n" + cut_note(hit, k, end);
      k = end;
    }
  }
  return out + "\n";
}

std::vector<store::Proposed> to_proposed(const std::vector<bridges::RankedItem>& ranked) {
  std::vector<store::Proposed> out;
  out.reserve(ranked.size());
  for (const auto& [routable, score] : ranked) out.push_back({*routable, score});
  return out;
}

std::string staleness_banner_for(core::Connection& conn, const std::vector<const store::Proposed*>& stale) {
  std::set<std::string> paths;
  for (const store::Proposed* p : stale) {
    if (p->routable.kind != "fact") continue;
    auto row = conn.execute("SELECT referenced_files FROM facts WHERE id = ?", {Value(p->routable.id)}).fetchone();
    if (!row || (*row)[0].is_null()) continue;
    const auto text = (*row)[0].opt_text();
    if (!text || text->empty()) continue;
    const auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) continue;
    if (value.is_array()) {
      for (const auto& item : value) paths.insert(item.is_string() ? item.get<std::string>() : item.dump());
    } else if (value.is_object()) {
      for (const auto& item : value.items()) paths.insert(item.key());
    }
  }
  std::string target;
  for (const auto& path : paths) target += (target.empty() ? "" : ", ") + path;
  if (target.empty()) target = "some indexed facts";
  return "WARNING: " + target + " changed since indexing — rely on the CURRENT source, not any stale summary below.\n\n";
}

void attach_original_text(core::Connection& conn, std::vector<store::Proposed>& supported, const LocalRuntimeConfig& cfg) {
  if (!cfg.pack_original_assertion_text) return;
  for (store::Proposed& p : supported) {
    store::Routable& r = p.routable;
    if (r.kind != "assertion" || r.pack_text || r.provenance.empty()) continue;
    try {
      const auto ids = nlohmann::json::parse(r.provenance);
      if (!ids.is_array() || ids.empty()) continue;
      auto row = conn.execute("SELECT content FROM episodes WHERE id = ?", {Value(ids.back().get<std::int64_t>())})
                     .fetchone();
      if (!row) continue;
      const auto content = (*row)[0].opt_text();
      if (content && !content->empty()) r.pack_text = *content;
    } catch (const std::exception&) {
      // This item keeps its own rendering.
    }
  }
}

std::vector<std::string> call_texts(const TextsFn& fn, const std::string& query) { return fn ? fn(query) : std::vector<std::string>{}; }

// A build's own rows (what it proposed and injected, the conflicts it saw)
// record the build; they are not part of the block. They take the write lock
// once, and when the database cannot take them (another writer held it past
// the busy wait) the block is served all the same. Inside a caller's batch
// the failure is the batch's to handle.
void write_build_rows(core::Connection& conn, std::string_view project_id, const std::function<void()>& write) {
  try {
    write();
  } catch (const core::OperationalError& e) {
    if (ledger::in_batch(conn)) throw;
    log()->warn("context build rows for {} not recorded: {}", project_id, e.what());
    try {
      if (conn.in_transaction()) conn.rollback();
    } catch (const std::exception&) {
      // SQLite ended the transaction itself.
    }
  }
}

nlohmann::ordered_json payload(std::string block_text, common::UtcTime now, std::int64_t token_count,
                               const std::string& delta) {
  nlohmann::ordered_json out;
  out["block_text"] = block_text;
  out["block_hash"] = hash16(block_text);
  out["block_built_at"] = common::iso_utc_z(now);
  out["token_count"] = token_count;
  out["expiry_hint_s"] = _EXPIRY_HINT_S;
  out["raw_codebase_tokens"] = nullptr;
  out["delta_text"] = delta.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(delta);
  return out;
}

// The session-recall road: the recalled chunks, rendered as the whole block,
// in place of the layered one. nullopt when nothing was recalled (the normal
// road runs); errors go to the caller's guard.
std::optional<nlohmann::ordered_json> session_recall_payload(core::Connection& conn, std::string_view project_id,
                                                             const std::string& query, const std::string& query_hash,
                                                             const BuildArgs& args, const LocalRuntimeConfig& cfg,
                                                             common::UtcTime now) {
  const auto chunks = session_recall::retrieve_session_chunks(conn, project_id, query,
                                                              {.embed_fn = args.embed_fn, .config = &cfg});
  if (chunks.empty()) return std::nullopt;
  std::vector<ledger::InjectionEvent> events;
  events.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    events.push_back({.session_id = std::nullopt,
                      .query_text = query,
                      .query_hash = query_hash,
                      .candidate_id = chunk.fact_id,
                      .kind = "fact",
                      .propose_score = chunk.score,
                      .verifier_verdict = std::nullopt,
                      .verifier_latency_ms = std::nullopt,
                      .injected = true,
                      .layer = std::string("session_recall")});
  }
  write_build_rows(conn, project_id, [&] {
    ledger::record_injection_events(conn, project_id, events);
    session_recall::touch_uses(conn, project_id, chunks);
  });
  std::string block_text = session_recall::render_session_recall_block(chunks);
  nlohmann::ordered_json contradiction = nlohmann::ordered_json::object();
  if (cfg.recall_contradiction_template) {
    auto [text, report] = bridges::augment_pack(query, chunks, block_text,
                                                {.question_ranked = true,
                                                 .decision = {std::nullopt, args.engine_client}});
    block_text = std::move(text);
    contradiction["contradiction_fire"] = !report.empty();
    contradiction["contradiction_reason"] = report.reason;
    nlohmann::ordered_json conflicts = nlohmann::ordered_json::array();
    for (const auto& c : report.conflicts) {
      conflicts.push_back({{"denial", c.denial.text}, {"affirmation", c.affirmation.text}, {"overlap", c.overlap}});
    }
    contradiction["contradiction_conflicts"] = std::move(conflicts);
  }
  block_text = date_instruction::augment(block_text, &cfg);
  block_text = answer_shape_router::augment(block_text, query, &cfg);
  const auto token_count = static_cast<std::int64_t>(common::cp_len(block_text) / 4);
  nlohmann::ordered_json out = payload(std::move(block_text), now, token_count, "");
  for (auto& [key, value] : contradiction.items()) out[key] = value;
  return out;
}

}  // namespace

bool is_temporal_query(std::optional<std::string_view> query) {
  static const common::Regex markers(
      R"((?i)\b(was|were|before|previously|used to|prior to|originally|back when|earlier|at the time)\b)");
  if (!query || query->empty()) return false;
  return markers.contains(*query);
}

std::string _history_block(core::Connection& conn, std::string_view project_id,
                           const std::vector<store::Proposed>& supported) {
  std::vector<std::string> lines;
  std::set<std::pair<std::string, std::string>> seen;
  for (const store::Proposed& p : supported) {
    if (p.routable.kind != "assertion") continue;
    try {
      auto row = conn.execute("SELECT subject_norm, relation_norm FROM assertions WHERE id = ?", {Value(p.routable.id)})
                     .fetchone();
      if (!row) continue;
      std::pair<std::string, std::string> key{(*row)[0].opt_text().value_or(""), (*row)[1].opt_text().value_or("")};
      if (!seen.insert(key).second) continue;
      auto old = ledger::latest_superseded_assertion(conn, project_id, key.first, key.second);
      if (!old) continue;
      const auto text = [&](const char* name) { return (*old)[name].opt_text().value_or(""); };
      std::string until = text("valid_to");
      if (until.empty()) until = "?";
      lines.push_back("- " + text("subject") + " " + text("relation") + ": " + text("object") + " (held until " + until +
                      "; since superseded)");
    } catch (const std::exception&) {
      // This item adds no line.
    }
  }
  if (lines.empty()) return {};
  lines.resize(std::min(lines.size(), SIDE_SECTION_MAX));
  std::string out(HISTORY_HEADER);
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n";
}

std::string _epistemic_block(std::string_view staleness_banner, std::string_view body) {
  std::vector<std::string> parts;
  if (!staleness_banner.empty()) {
    parts.push_back(std::string(BANNER_LABEL) + std::string(common::rstrip(staleness_banner)) + "\n");
  }
  if (!body.empty()) parts.push_back(std::string(BODY_LABEL) + std::string(body));
  parts.emplace_back(CLOSING_LINE);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

std::optional<nlohmann::ordered_json> build_v6_injection_block(core::Connection& conn,
                                                               std::string_view project_id, const BuildArgs& args) {
  std::optional<LocalRuntimeConfig> loaded;
  if (!args.config) loaded = LocalRuntimeConfig::load();
  const LocalRuntimeConfig& cfg = args.config ? *args.config : *loaded;
  const common::UtcTime now = args.now.value_or(common::system_clock().now());
  BuildTimings scratch;
  BuildTimings& timings = args.timings ? *args.timings : scratch;
  timings = {};

  try {
    const std::string query = args.query.value_or("");
    const std::string invariant = ledger::get_invariant_memory(conn, project_id);
    const std::string query_hash = query.empty() ? std::string() : hash16(query);
    const bridges::DecisionArgs decision{std::nullopt, args.engine_client};

    if (cfg.recall_session_mode && !query.empty() && args.embed_fn && !args.as_of) {
      const auto start = Clock::now();
      auto recalled = session_recall_payload(conn, project_id, query, query_hash, args, cfg, now);
      timings.session_recall_ms = ms_since(start);
      if (recalled) return recalled;
    }

    std::vector<store::Routable> routables;  // owns what the ranking points at
    std::vector<store::Proposed> supported;
    std::vector<const store::Proposed*> stale;
    std::vector<store::Proposed> proposed;  // query mode: the proposal before the filter
    std::vector<store::Proposed> ranked;    // no-query mode: the ranking before the filter

    if (args.as_of) {
      // The ranking describes only its first RETRIEVAL_MAX_CANDIDATES items,
      // so no more are read: a large project costs what a small one does.
      routables = store::load_routables_as_of(conn, project_id, *args.as_of,
                                              {.limit = bridges::RETRIEVAL_MAX_CANDIDATES});
      std::vector<double> qvec;
      if (!query.empty() && args.embed_fn) {
        const auto start = Clock::now();
        qvec = args.embed_fn(query);
        timings.embedding_ms = ms_since(start);
      }
      const auto start = Clock::now();
      supported = to_proposed(bridges::rank_routables(
          routables, qvec, query, {.now = now, .top_k = _NO_QUERY_TOPK, .decision = decision}));
      timings.decisions_ms = ms_since(start);
    } else if (!query.empty()) {
      std::vector<double> query_vec;
      llm::EmbedFn active_embed_fn = args.embed_fn;
      if (args.embed_fn) {
        const auto start = Clock::now();
        try {
          query_vec = args.embed_fn(query);
        } catch (const std::exception& e) {
          log()->warn("query embedding unavailable; using lexical recall: {}", e.what());
          active_embed_fn = {};
          query_vec.clear();
        }
        timings.embedding_ms = ms_since(start);
      }
      auto start = Clock::now();
      proposed = proposal::propose(conn, project_id, query,
                                   {.embed_fn = active_embed_fn, .query_vec = query_vec, .config = &cfg, .now = now,
                                    .engine_client = args.engine_client});
      timings.proposal_ms = ms_since(start);

      start = Clock::now();
      const bridges::StalenessResult filtered = bridges::staleness_filter(conn, project_id, proposed, &cfg);
      for (const store::Proposed& p : proposed) {
        if (filtered.dropped.contains(key_of(p))) stale.push_back(&p);
      }
      std::vector<store::Proposed> kept;
      kept.reserve(filtered.kept.size());
      for (const store::Proposed* p : filtered.kept) kept.push_back(*p);

      const auto verify_start = Clock::now();
      bridges::VerifyArgs verify_args{.verify_fn = args.verify_fn, .config = &cfg, .now = now, .decision = decision};
      const bridges::VerificationResult vr = bridges::verify(query, invariant, kept, verify_args);
      const double verify_ms = ms_since(verify_start);

      CandidateKeySet supported_keys, conflict_keys;
      for (const store::Proposed* p : vr.supported) {
        supported.push_back(*p);
        supported_keys.insert(key_of(*p));
      }
      for (const store::Proposed* p : vr.conflicts) conflict_keys.insert(key_of(*p));
      timings.decisions_ms = ms_since(start);

      start = Clock::now();
      std::vector<ledger::InjectionEvent> events;
      events.reserve(proposed.size());
      for (const store::Proposed& p : proposed) {
        const CandidateKey key = key_of(p);
        std::string verdict = filtered.dropped.contains(key) ? "STALE"
                              : supported_keys.contains(key) ? "SUPPORTED"
                              : conflict_keys.contains(key)  ? "CONFLICTS"
                                                             : "IRRELEVANT";
        events.push_back({.session_id = std::nullopt,
                          .query_text = query,
                          .query_hash = query_hash,
                          .candidate_id = p.routable.id,
                          .kind = p.routable.kind,
                          .propose_score = p.score,
                          .verifier_verdict = std::move(verdict),
                          .verifier_latency_ms = verify_ms,
                          .injected = supported_keys.contains(key),
                          .layer = std::nullopt});
      }
      write_build_rows(conn, project_id, [&] {
        ledger::record_injection_events(conn, project_id, events);
        for (const store::Proposed* p : vr.conflicts) {
          consolidation::enqueue_conflict(conn, project_id,
                                          {.candidate_text = p->routable.text,
                                           .fact_id = p->routable.id,
                                           .reason = "conflicts with invariant memory"});
        }
      });
      timings.injection_rows_ms = ms_since(start);

      if (cfg.resurrection_on) {
        start = Clock::now();
        std::vector<store::Proposed> extras = bridges::select_counterexamples(conn, project_id, supported, query_vec,
                                                                       settings::selected_product(), args.engine_client);
        for (store::Proposed& extra : extras) supported.push_back(std::move(extra));
        timings.decisions_ms += ms_since(start);
      }
    } else {
      const auto start = Clock::now();
      // As above; and without a query vector every item's semantic score is
      // 0 whatever its vector, so the vectors are not even read.
      routables = store::load_active_routables(
          conn, project_id, {.limit = bridges::RETRIEVAL_MAX_CANDIDATES, .embeddings = false});
      ranked = to_proposed(bridges::rank_routables(routables, {}, "",
                                                   {.now = now, .top_k = _NO_QUERY_TOPK, .decision = decision}));
      const bridges::StalenessResult filtered = bridges::staleness_filter(conn, project_id, ranked, &cfg);
      for (const store::Proposed* p : filtered.kept) supported.push_back(*p);
      for (const store::Proposed& p : ranked) {
        if (filtered.dropped.contains(key_of(p))) stale.push_back(&p);
      }
      timings.decisions_ms = ms_since(start);
    }

    std::string staleness_banner;
    if (cfg.logic_staleness_warning && !stale.empty()) staleness_banner = staleness_banner_for(conn, stale);

    std::string recall_block;
    if (cfg.recall_layer_on && args.recall_fn && !query.empty()) {
      try {
        if (!ledger_covers_query(conn, project_id, query)) {
          const auto hits = call_texts(args.recall_fn, query);
          if (!hits.empty()) recall_block = listed_section(RECALL_HEADER, hits, SIDE_SECTION_MAX);
        }
      } catch (const std::exception& e) {
        log()->warn("recall layer failed: {}", e.what());
        recall_block.clear();
      }
    }

    // Fitted into the budget once the rest of the block is known.
    std::vector<std::string> code_hits;
    if (cfg.code_chunk_index_on && args.code_index_fn && !query.empty()) {
      try {
        code_hits = call_texts(args.code_index_fn, query);
        if (cfg.code_chunk_top_k <= 0) code_hits.clear();
        if (code_hits.size() > static_cast<std::size_t>(std::max<std::int64_t>(cfg.code_chunk_top_k, 0)))
          code_hits.resize(static_cast<std::size_t>(cfg.code_chunk_top_k));
      } catch (const std::exception& e) {
        log()->warn("code-chunk layer failed: {}", e.what());
        code_hits.clear();
      }
    }

    std::string history_block;
    if (cfg.temporal_read_mode && !query.empty() && is_temporal_query(query) && !supported.empty()) {
      history_block = _history_block(conn, project_id, supported);
    }

    if (invariant.empty() && supported.empty() && staleness_banner.empty() && recall_block.empty() &&
        code_hits.empty() && history_block.empty()) {
      return std::nullopt;
    }

    const auto pack_start = Clock::now();
    attach_original_text(conn, supported, cfg);
    PackOptions pack_options{.config = &cfg, .project_id = std::string(project_id), .engine_client = args.engine_client};
    if (args.client_max_budget) pack_options.client_max_budget = *args.client_max_budget;
    const PackResult result = pack(invariant, supported, pack_options);
    for (const std::string& warning : result.warnings) log()->warn("pack: {}", warning);
    const std::string delta =
        query.empty() ? std::string() : render_query_facts(supported, {.config = &cfg, .engine_client = args.engine_client});
    timings.pack_ms = ms_since(pack_start);

    std::string block_text = cfg.epistemic_tags ? _epistemic_block(staleness_banner, result.block_text)
                                                : staleness_banner + result.block_text;
    block_text += history_block + recall_block;
    const auto finished = [&](const std::string& text) {
      return cfg.pack_line_ids ? apply_line_ids_if_enabled(text, &cfg) : text;
    };
    // The code recall takes the room the rest leaves in the block's budget.
    if (!code_hits.empty()) {
      block_text += _fit_code_section(
          CODE_HEADER, code_hits,
          [&](const std::string& section) {
            return default_token_estimator(finished(block_text + section)) <= cfg.pack_total_budget;
          },
          query);
    }
    block_text = finished(block_text);
    // What the block costs the user is all of it, side sections and line
    // ids included: the count consumers record is the whole text's.
    const std::int64_t tokens = default_token_estimator(block_text);
    return payload(std::move(block_text), now, tokens, delta);
  } catch (const std::exception& e) {
    log()->warn("V6 context build failed for {}: {} — falling back", project_id, e.what());
    return std::nullopt;
  }
}

std::string _fit_code_section(std::string_view header, const std::vector<std::string>& hits,
                              const std::function<bool(const std::string& section)>& fits, std::string_view question) {
  const std::vector<HitLines> lines = split_hits(hits, hits.size(), question);
  std::size_t longest = 0;
  for (const HitLines& hit : lines) longest = std::max(longest, hit.longest);
  for (std::size_t count = lines.size(); count > 0; --count) {
    std::string whole = code_section(header, lines, count, longest);
    if (fits(whole)) return whole;
    if (!fits(code_section(header, lines, count, 0))) continue;
    // The largest common length that fits: `low` fits, `high` does not.
    std::size_t low = 0, high = longest;
    while (high - low > 1) {
      const std::size_t mid = low + (high - low) / 2;
      (fits(code_section(header, lines, count, mid)) ? low : high) = mid;
    }
    return code_section(header, lines, count, low);
  }
  return {};
}

}  // namespace engine::memory::context
