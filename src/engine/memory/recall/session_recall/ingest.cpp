/*
 * Cuts dated chat sessions into text chunks, embeds them, and writes the turns as episodes and the
 * chunks as facts that cite those episodes. Turn indexes travel from the split lines through the
 * chunks to the write step, where they are exchanged for the episode ids just created. Within the
 * batch, a session's episodes must therefore exist before the facts that refer to them.
 */
#include "engine/memory/recall/session_recall/ingest.hpp"

#include <algorithm>
#include <optional>

#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/episodes.hpp"
#include "engine/memory/base/ledger/facts.hpp"
#include "engine/memory/recall/session_recall/session_dates.hpp"

namespace engine::memory::session_recall {

namespace {

// One line of a chunk: a turn (or a piece of it) and the turn it came from.
struct Line {
  // Points into the caller's sessions, which must outlive the line.
  const std::string* role;
  std::string text;
  std::size_t turn;  // index into the session's turns
};

struct Chunk {
  // Index into the sessions; with it the write step finds the date and the episode ids.
  std::size_t session;
  std::string text;
  std::vector<std::size_t> turns;  // per line, repeats kept
};

std::vector<Line> lines_of(const std::vector<Turn>& turns, std::int64_t cut) {
  std::vector<Line> out;
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const auto& [role, text] = turns[t];
    // Without a cut a turn stays one line exactly as given: not stripped, and kept even when
    // blank.
    if (cut <= 0) {
      out.push_back({&role, text, t});
      continue;
    }
    const std::size_t length = common::cp_len(text), step = static_cast<std::size_t>(cut);
    // Steps in code points, so no multi-byte character is split. A text of 250 with a cut of 100
    // gives pieces starting at 0, 100 and 200, the last with 50.
    for (std::size_t start = 0; start < length; start += step) {
      const std::string_view piece = common::strip(common::cp_slice(text, start, step));
      if (!piece.empty()) out.push_back({&role, std::string(piece), t});
    }
  }
  return out;
}

std::vector<Chunk> build_chunks(const std::vector<DatedSession>& sessions, const LocalRuntimeConfig& cfg) {
  const auto window = static_cast<std::size_t>(std::max<std::int64_t>(1, cfg.recall_chunk_turns));
  std::vector<Chunk> out;
  for (std::size_t s = 0; s < sessions.size(); ++s) {
    const std::vector<Line> lines = lines_of(sessions[s].second, cfg.recall_subturn_split_chars);
    // The window counts lines, so a long split turn can fill several chunks. With a window of 4,
    // ten lines give chunks of 4, 4 and 2; a session without lines gives none.
    for (std::size_t start = 0; start < lines.size(); start += window) {
      Chunk chunk{.session = s, .text = "[session " + sessions[s].first + "]", .turns = {}};
      for (std::size_t i = start; i < std::min(lines.size(), start + window); ++i) {
        chunk.text += "\n" + *lines[i].role + ": " + lines[i].text;
        chunk.turns.push_back(lines[i].turn);
      }
      out.push_back(std::move(chunk));
    }
  }
  return out;
}

}  // namespace

std::int64_t ingest_session_chunks(core::Connection& conn, std::string_view project_id,
                                   const std::vector<DatedSession>& sessions, const llm::EmbedFn& embed_fn,
                                   const LocalRuntimeConfig* config) {
  // Lives as long as the function, so the reference below stays valid when no configuration is
  // passed.
  const LocalRuntimeConfig defaults;
  const LocalRuntimeConfig& cfg = config ? *config : defaults;
  if (sessions.empty()) return 0;
  const std::vector<Chunk> chunks = build_chunks(sessions, cfg);

  // The model and the packing run first: a failure there leaves the store
  // as it was, and no transaction waits on a model.
  std::vector<std::string> blobs;
  if (!chunks.empty()) {
    std::vector<std::string> texts;
    texts.reserve(chunks.size());
    for (const Chunk& c : chunks) texts.push_back(c.text);
    const std::vector<llm::Vector> vectors = llm::embed_all(embed_fn, texts);
    // The write loop takes blobs by chunk index, so the counts have to agree before anything is
    // stored.
    if (vectors.size() != chunks.size()) throw ValueError("embedding output count does not match chunk count");
    blobs.reserve(vectors.size());
    for (const auto& v : vectors) blobs.push_back(store::pack_embedding(v));
  }

  // Leaving the function by an exception before the commit below undoes everything written from
  // here on.
  ledger::BatchScope batch(conn);
  std::vector<std::vector<std::int64_t>> episode_ids(sessions.size());
  std::vector<std::optional<std::string>> valid_from(sessions.size());
  for (std::size_t s = 0; s < sessions.size(); ++s) {
    for (const auto& [role, text] : sessions[s].second) {
      // Every turn gets an episode, even one whose pieces were all blank. This keeps the turn
      // index valid as an index into the ids.
      episode_ids[s].push_back(ledger::add_episode(conn, project_id, role, text));
    }
    valid_from[s] = _iso_from_date(sessions[s].first);
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    std::vector<std::int64_t> sources;
    // A turn split into three lines of the same chunk puts its episode id into this list three
    // times.
    for (const std::size_t t : c.turns) sources.push_back(episode_ids[c.session][t]);
    const std::int64_t fact_id = ledger::create_fact(conn, project_id,
                                                     {.type = "exact_record",
                                                      .text = c.text,
                                                      .embedding = blobs[i],
                                                      .importance = 5,
                                                      .source_episode_ids = std::move(sources)});
    // A session whose date string gives no time keeps the validity that the fact got at creation.
    if (valid_from[c.session]) {
      conn.execute("UPDATE facts SET valid_from = ? WHERE id = ?",
                   {core::Value(*valid_from[c.session]), core::Value(fact_id)});
    }
  }
  batch.commit();
  // Counts chunks, not episodes: sessions that yield no lines return 0 although their turns were
  // stored.
  return static_cast<std::int64_t>(chunks.size());
}

}  // namespace engine::memory::session_recall
