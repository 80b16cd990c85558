/*
 * Turns retrieved chunks into the text shown to the answer model and counts their use. The
 * timeline step sorts the chunks by session date and puts a synthetic entry with fact id 0 in
 * front, its lines built from each session's gist. Rendering prints that entry like any other
 * chunk, while the use count skips it because its id is not positive.
 */
#include "engine/memory/recall/session_recall/recall_block.hpp"

#include <algorithm>
#include <set>

#include "common/pytext.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/recall/session_recall/session_dates.hpp"

namespace engine::memory::session_recall {

std::string _gist(std::string_view text) {
  const std::vector<std::string> lines = common::splitlines(text);
  std::vector<std::string_view> body;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = common::strip(lines[i]);
    if (!line.empty()) body.push_back(line);
  }
  for (const std::string_view line : body) {
    if (common::lower(line).starts_with("user:")) return std::string(common::cp_head(line, 140));
  }
  return body.empty() ? std::string() : std::string(common::cp_head(body.front(), 140));
}

std::vector<store::SessionChunk> _apply_timeline(std::span<const store::SessionChunk> final_chunks) {
  std::vector<std::pair<DateTriple, std::size_t>> keyed;
  keyed.reserve(final_chunks.size());
  for (std::size_t i = 0; i < final_chunks.size(); ++i) keyed.emplace_back(session_date_key(final_chunks[i].session), i);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return final_chunks[a.second].fact_id < final_chunks[b.second].fact_id;
  });
  // Slot 0 is held for the timeline entry, whose text is complete only after the loop.
  std::vector<store::SessionChunk> out(1);
  std::string text(TIMELINE_HEADER);
  std::set<std::string_view> seen;
  for (const auto& [key, index] : keyed) {
    const store::SessionChunk& chunk = final_chunks[index];
    out.push_back(chunk);
    // Only the timeline line is skipped here: a chunk with an empty or repeated label has already
    // been copied to the output.
    if (chunk.session.empty() || !seen.insert(chunk.session).second) continue;
    text += "\n" + chunk.session + ": " + std::string(common::cp_head(_gist(chunk.text), 80));
  }
  out.front() = store::SessionChunk{.fact_id = 0, .session = "", .text = std::move(text), .score = 0.0};
  return out;
}

std::string render_session_recall_block(std::span<const store::SessionChunk> chunks) {
  if (chunks.empty()) return {};
  std::string out(SESSION_RECALL_HEADER);
  for (const store::SessionChunk& chunk : chunks) out += "\n" + chunk.text;
  return out + "\n";
}

void touch_uses(core::Connection& conn, std::string_view project_id, std::span<const store::SessionChunk> chunks) {
  std::vector<core::Value> params{core::Value(project_id)};
  std::string marks;
  for (const store::SessionChunk& chunk : chunks) {
    if (chunk.fact_id <= 0) continue;
    // One placeholder per positive id, so three give "?,?,?"; the ids are bound after the project
    // id, in the statement's order. An id listed twice still adds one use, since IN matches its
    // row once.
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(chunk.fact_id);
  }
  if (marks.empty()) return;
  conn.execute("UPDATE facts SET uses = uses + 1, last_accessed = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
               "WHERE project_id = ? AND id IN (" + marks + ")",
               params);
  ledger::commit_write(conn);
}

}  // namespace engine::memory::session_recall
