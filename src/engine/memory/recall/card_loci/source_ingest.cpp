/*
 * Cuts trimmed conversation sources into quotes, builds one evidence record per quote and stores
 * the batch through the state index. Data runs from spans_of_trimmed through record_of into a
 * RecordCache that the order check and the ingest share. During an ingest check_order is used
 * twice, first to refuse early and again from the callback passed to the state index. Spans count
 * code points while quotes are cut from UTF-8 bytes, with CpIndex translating between the two.
 */
#include "engine/memory/recall/card_loci/source_ingest.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "common/pytext.hpp"
#include "engine/memory/recall/card_loci/hashing.hpp"

namespace engine::memory::card_loci {

namespace {

namespace si = state_index;
using Records = std::vector<si::StateSurfaceEvidence>;

bool sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }
bool closer(char32_t c) { return c == U'"' || c == U'\'' || c == U')' || c == U']'; }

// End positions of the matches of (?<=[.!?])["')\]]*\s+|\n+, found left to
// right without overlap, in one pass.
std::vector<std::int64_t> boundaries(std::u32string_view t) {
  // Positions come out in rising order, which the binary search in spans_of_trimmed needs. For the
  // text Hi. "Yes!" Go the result is 4 and 11, the offsets at which the next sentence starts.
  std::vector<std::int64_t> out;
  const std::size_t n = t.size();
  std::size_t p = 0;
  while (p < n) {
    if (p > 0 && sentence_end(t[p - 1])) {
      std::size_t q = p;
      while (q < n && closer(t[q])) ++q;
      // White space is required: in 3.5 the full stop is followed by a digit, so no boundary is
      // recorded and the scan moves on by one.
      if (q < n && common::is_space_cp(t[q])) {
        while (q < n && common::is_space_cp(t[q])) ++q;
        out.push_back(static_cast<std::int64_t>(q));
        p = q;
        continue;
      }
    }
    if (t[p] == U'\n') {
      std::size_t q = p;
      while (q < n && t[q] == U'\n') ++q;
      out.push_back(static_cast<std::int64_t>(q));
      p = q;
      continue;
    }
    ++p;
  }
  return out;
}

// The spans of an already trimmed text.
std::vector<SourceSpan> spans_of_trimmed(std::u32string_view t) {
  const auto n = static_cast<std::int64_t>(t.size());
  std::vector<SourceSpan> out;
  if (n == 0) return out;
  if (n <= SOURCE_SEGMENT_MAX_CHARS) {
    out.emplace_back(0, n);
    return out;
  }
  const std::vector<std::int64_t> bounds = boundaries(t);
  std::int64_t start = 0;
  while (start < n) {
    const std::int64_t hard_end = std::min(n, start + SOURCE_SEGMENT_MAX_CHARS);
    std::int64_t end = hard_end;
    if (hard_end < n) {
      // The lower limit also guarantees progress, since every cut then lies beyond start.
      const std::int64_t lo = start + SOURCE_SEGMENT_TARGET_MIN_CHARS;
      // Finds the last boundary not past hard_end. With start 0 and boundaries 500, 900 and 1300,
      // the window is 600 to 1,200 and the cut falls at 900; with 500 alone, the search for a
      // space begins.
      const auto after = std::upper_bound(bounds.begin(), bounds.end(), hard_end);
      if (after != bounds.begin() && *(after - 1) >= lo) {
        end = *(after - 1);
      } else {
        // Only a plain space is a cut point here: never a tab or another
        // white-space character.
        for (std::int64_t i = hard_end - 1; i >= lo; --i) {
          if (t[static_cast<std::size_t>(i)] == U' ') {
            // The space goes to the left piece and is trimmed off below. If none is found, end
            // stays at hard_end, so 3,000 code points without a break become (0, 1200), (1200,
            // 2400) and (2400, 3000).
            end = i + 1;
            break;
          }
        }
      }
    }
    // Trimming moves only the edges of the quote, while start continues from the raw cut. White
    // space between quotes therefore belongs to no span, and a window of nothing but white space
    // yields none.
    std::int64_t q0 = start, q1 = end;
    while (q0 < q1 && common::is_space_cp(t[static_cast<std::size_t>(q0)])) ++q0;
    while (q1 > q0 && common::is_space_cp(t[static_cast<std::size_t>(q1 - 1)])) --q1;
    if (q0 < q1) out.emplace_back(q0, q1);
    start = end;
  }
  return out;
}

si::StateSurfaceEvidence record_of(const SourceMemory& m, const std::string& source_hash, std::string quote,
                                   std::int64_t start, std::int64_t end) {
  si::StateSurfaceEvidence e;
  // The derivation ignores the id; the placeholder marks a record not yet
  // addressed.
  e.evidence_id = std::string(64, '0');
  e.tenant_id = m.tenant_id;
  e.project_id = m.project_id;
  e.subject_principal_id = m.subject_principal_id;
  e.namespace_ = m.namespace_;
  e.entity = m.entity;
  e.predicate = m.predicate;
  e.valid_from = m.valid_from;
  e.source_ref = m.source_ref;
  e.source_hash = source_hash;
  // Copied before the next line moves quote away; swapping the two would copy from a moved-from
  // string.
  e.surface_value = quote;
  e.source_quote = std::move(quote);
  e.source_start = start;
  e.source_end = end;
  e.extractor_version = m.extractor_version;
  e.producer_contract_hash = SOURCE_ADAPTER_CONTRACT_HASH;
  e.channel_id = m.channel_id;
  e.actor_principal_id = m.actor_principal_id;
  e.conversation_id = m.conversation_id;
  e.session_id = m.session_id;
  e.turn_id = m.turn_id;
  e.operation = "set";
  e.observed_at = m.observed_at;
  // Has to follow the other assignments, because the id is derived from the record's contents.
  e.evidence_id = si::surface_evidence_id(e);
  return e;
}

// The result is a view into source_text, so the SourceMemory must outlive it.
std::string_view trimmed_source(const SourceMemory& m) {
  const std::string_view text = common::strip(m.source_text);
  if (text.empty()) throw CardLociError("source_text is required");
  return text;
}

// The records of every source, built at most once per call: the order
// check builds those of observed sources, the ingest the rest.
class RecordCache {
 public:
  // Keeps a reference to the caller's vector, which must outlive the cache and stay unchanged.
  // built_ is sized once and never grows, so references returned by of() stay valid.
  explicit RecordCache(const std::vector<SourceMemory>& memories) : memories_(memories), built_(memories.size()) {}
  const Records& of(std::size_t i) {
    if (!built_[i]) built_[i] = source_memory_evidence_segments(memories_[i]);
    return *built_[i];
  }

 private:
  const std::vector<SourceMemory>& memories_;
  std::vector<std::optional<Records>> built_;
};

// One absent record is enough to make a source count as new, so a source stored only in part is
// still held to the time order.
bool all_stored(core::Connection& conn, const Records& records) {
  for (const auto& r : records) {
    if (!conn.query_one("SELECT 1 FROM memory_state_surface_evidence WHERE evidence_id=?", {r.evidence_id})) return false;
  }
  return true;
}

void check_order(core::Connection& conn, const std::vector<SourceMemory>& memories, RecordCache& cache) {
  std::map<std::array<std::string, 4>, std::string> latest;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    const SourceMemory& m = memories[i];
    // A source without an observation time is neither refused for its order nor moves the stream's
    // latest time.
    if (!m.observed_at || m.observed_at->empty()) continue;
    // Namespace, conversation and session are not part of the key, so everything in one channel of
    // a subject shares a single timeline.
    const std::array<std::string, 4> stream{m.tenant_id, m.project_id, m.subject_principal_id, m.channel_id};
    auto memo = latest.find(stream);
    // The stored maximum is read once per stream and call, then kept as a running value. The map
    // starts empty on each call, so the second check reads the stored times afresh.
    if (memo == latest.end()) {
      const auto stored = conn.scalar(
          "SELECT MAX(observed_at) FROM memory_state_surface_evidence WHERE tenant_id=? AND project_id=? AND "
          "subject_principal_id=? AND channel_id=?",
          {m.tenant_id, m.project_id, m.subject_principal_id, m.channel_id});
      memo = latest.emplace(stream, stored && !stored->is_null() ? stored->as_text() : std::string()).first;
    }
    const std::string observed = _canonical_time(*m.observed_at, "observed_at");
    const bool replay = all_stored(conn, cache.of(i));
    // Equal times pass. If the stored latest is 10:00 and the batch brings 11:00 and then 10:30,
    // the last is refused unless it is a replay, so new sources of a stream must be given in time
    // order.
    if (!replay && !memo->second.empty() && observed < memo->second) {
      throw CardLociError("observed_at must be monotonic transaction time; put historical/world time in valid_from");
    }
    if (observed > memo->second) memo->second = observed;
  }
}

}  // namespace

std::vector<SourceSpan> _source_spans(std::string_view source_text) {
  return spans_of_trimmed(common::to_u32(common::strip(source_text)));
}

std::vector<si::StateSurfaceEvidence> source_memory_evidence_segments(const SourceMemory& memory) {
  const std::string_view text = trimmed_source(memory);
  const std::string source_hash = _sha(text);
  const std::u32string points = common::to_u32(text);
  const std::vector<SourceSpan> spans = spans_of_trimmed(points);
  const common::CpIndex index(text);
  Records out;
  out.reserve(spans.size());
  for (const auto& [start, end] : spans) {
    // A code point can take several bytes: in "éa" with a precomposed é, offset 1 is byte 2.
    const std::size_t from = index.byte(start);
    out.push_back(record_of(memory, source_hash, std::string(text.substr(from, index.byte(end) - from)), start, end));
  }
  return out;
}

si::StateSurfaceEvidence source_memory_evidence(const SourceMemory& memory) {
  const std::string_view text = trimmed_source(memory);
  return record_of(memory, _sha(text), std::string(text), 0, static_cast<std::int64_t>(common::cp_len(text)));
}

void _validate_observation_order(core::Connection& conn, const std::vector<SourceMemory>& memories) {
  RecordCache cache(memories);
  check_order(conn, memories, cache);
}

si::SurfaceIngestResult ingest_source_memories(core::Connection& conn, const std::vector<SourceMemory>& memories,
                                               bool enforce_membership, const common::Clock& clock) {
  RecordCache cache(memories);
  check_order(conn, memories, cache);
  Records records;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    const Records& of_source = cache.of(i);
    // Copied rather than moved, because the callback below looks at the cached records again.
    records.insert(records.end(), of_source.begin(), of_source.end());
  }
  // Counts quotes, not sources: a single unbroken text of 308,400 code points gives 257 and is
  // refused.
  if (records.size() > CARD_LOCI_MAX_INGEST_RECORDS) {
    throw CardLociError(
        "source segmentation produced more than 256 evidence records; submit a smaller input batch");
  }
  // Checked again under the write lock: another writer of the same stream
  // may have committed a later time since the check above.
  return si::ingest_surface_evidence_and_promotions(conn, records, {}, enforce_membership, nullptr, clock,
                                                    [&] { check_order(conn, memories, cache); });
}

}  // namespace engine::memory::card_loci
