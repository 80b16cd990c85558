#include "engine/memory/facts/certification/later_sentences.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/facts/fact_ledger/row_doubt.hpp"

namespace engine::memory::certification {

namespace {

using Aspect = fact_ledger::RowDoubt::Aspect;

// How a sentence may name a thing: the forms of its last word, its name in
// each of them, the name as written (squeezed), whether it has several
// words, and the key a sentence's words must hold to name it (name_key).
struct Naming {
  std::set<std::string> forms, names;
  std::string squeezed;
  bool several_words = false;
  std::optional<std::string> key;
};

// One sentence of a user turn, in conversation order.
struct Sentence {
  std::string session;
  std::size_t at = 0;  // its session's place in `Reading::sessions`
  std::int64_t turn_id = 0;
  std::string text;              // lower case, white space as one blank
  std::set<std::string> words;   // its words, punctuation left out
  std::vector<std::size_t> rows;  // indices into the rows below
  // The regular expressions' verdicts, asked once.
  mutable std::optional<bool> corrects, takes_back;
};

struct Row {
  std::int64_t id = 0, turn_id = 0;
  std::string quote, thing, status, precision, verb;
  std::optional<std::string> doubt, payer;
  std::optional<double> value;
  std::optional<std::int64_t> dedup_of;
  std::optional<std::string> t_valid, t_valid_end;
  std::size_t last_sentence = 0;  // the last sentence its quote spans
  Naming naming;
};

std::string squeeze(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : common::lower(text)) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The sentences of a turn: a stop («.», «!», «?») ends one where white
// space or the end follows it; a point between digits («12.50») does not.
std::vector<std::string> sentences_of(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    current += text[i];
    const char c = text[i];
    const bool stop = (c == '.' || c == '!' || c == '?' || c == '\n') &&
                      (i + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[i + 1])));
    if (stop) {
      if (const std::string s = squeeze(current); !s.empty()) out.push_back(s);
      current.clear();
    }
  }
  if (const std::string s = squeeze(current); !s.empty()) out.push_back(s);
  return out;
}

std::string bare(std::string word) {
  static const std::string_view edge = "\"'()[]{}.,;:!?“”‘’";
  while (!word.empty() && edge.find(word.back()) != std::string_view::npos) word.pop_back();
  std::size_t a = 0;
  while (a < word.size() && edge.find(word[a]) != std::string_view::npos) ++a;
  return word.substr(a);
}

std::set<std::string> words_of(std::string_view sentence) {
  std::set<std::string> out;
  for (const auto& w : common::split_whitespace(sentence))
    if (auto b = bare(w); !b.empty()) out.insert(std::move(b));
  return out;
}

// A run of letters and digits with its ending changed: «lamp», «lamps»;
// «boxes», «box»; «party», «parties». One run is among another's changes
// exactly when that one is among its own, so a sentence whose words may name
// a thing of key k holds a run among k's changes.
std::vector<std::string> endings_of(const std::string& t) {
  std::vector<std::string> out{t, t + "s", t + "es"};
  if (t.ends_with("s")) out.push_back(t.substr(0, t.size() - 1));
  if (t.ends_with("es")) out.push_back(t.substr(0, t.size() - 2));
  if (t.ends_with("y")) out.push_back(t.substr(0, t.size() - 1) + "ies");
  if (t.ends_with("ies")) out.push_back(t.substr(0, t.size() - 3) + "y");
  return out;
}

// The forms of a thing's last word a sentence may name it by: «lamp»,
// «lamps»; «tickets», «ticket»; «boxes», «box».
std::set<std::string> forms_of(std::string_view thing) {
  const auto words = common::split_whitespace(common::lower(thing));
  if (words.empty()) return {};
  const std::string head = bare(words.back());
  if (head.size() < 3) return {};
  const std::vector<std::string> endings = endings_of(head);
  return std::set<std::string>(endings.begin(), endings.end());
}

bool meets(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& w) { return b.count(w) > 0; });
}

// The thing's name as a sentence may write it: its words, the last one in
// each of its forms («coffee table», «coffee tables»).
std::set<std::string> names_of(std::string_view thing) {
  const auto words = common::split_whitespace(squeeze(thing));
  if (words.empty()) return {};
  std::string lead;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) lead += bare(words[i]) + " ";
  std::set<std::string> out;
  for (const auto& form : forms_of(thing)) out.insert(lead + form);
  return out;
}

// Whether `phrase` stands in `text` as whole words.
bool stands_in(std::string_view text, std::string_view phrase) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (auto at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    const auto end = at + phrase.size();
    if ((at == 0 || !word(text[at - 1])) && (end == text.size() || !word(text[end]))) return true;
  }
  return false;
}

bool names_in(std::string_view text, const std::set<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return stands_in(text, n); });
}

// Words by which a sentence takes back or changes what was just said
// without naming it.
const common::Regex& takes_back() {
  static const common::Regex re(
      R"(\b(?:scratch that|strike that|never ?mind|actually|wait|correction|i mean|take (?:that|it) back|forget (?:it|that|what)|in the end|turns? out|on second thought|just kidding|kidding|my mistake|my bad|oops|sorry|not really|no,|didn't|did not|never|instead|returned|refund\w*|cancel\w*|share|split|half)\b)",
      {.caseless = true});
  return re;
}

// Words by which a sentence corrects what was said before it: read only
// where the correction was applied.
const common::Regex& corrects() {
  static const common::Regex re(
      R"(\b(?:scratch that|strike that|correction|i mean|my mistake|my bad|sorry|wait|hang on|actually|oops|never ?mind|on second thought|take (?:that|it) back|forget|misspoke|mixed (?:it|that|them) up|in the end|turns? out|after all)\b)",
      {.caseless = true});
  return re;
}

// Words by which the very next sentence says the thing just told did not
// happen: «Scratch that, I didn't end up buying the kettle», «Never mind
// the kettle, the order got cancelled».
const common::Regex& retracts() {
  static const common::Regex re(
      R"(\b(?:scratch that|strike that|never ?mind|forget (?:it|that|the|about)|didn'?t end up|ended up not|did not end up|(?:didn'?t|did not|never) (?:buy|get|go|pay|order|do)|(?:got|was|been) cancell?ed|changed my mind|take (?:that|it) back|after all)\b)",
      {.caseless = true});
  return re;
}

// Whether a later row read from the sentence leaves the earlier row as
// read: another purchase or visit read whole (its amount, count or day
// alone in doubt, or money back read whole), a plan or a wish (the past
// stays as told), another person's purchase of another amount read whole.
bool read_for(const Row& later, const std::optional<double>& earlier_value, std::string_view sentence) {
  // A question about the future («Should I spend $20 on paint?») leaves the
  // past as told; one about the past («Did I really pay $40?») does not.
  static const common::Regex ahead(R"(^\W*(?:should|could|would|can|shall|will|may|might|what if)\b)",
                                   {.caseless = true});
  if (sentence.find('?') != std::string_view::npos) return later.status == "hypothetical" && ahead.contains(sentence);
  if (later.status == "planned" || later.status == "hypothetical") return true;
  // «I didn't buy the lamp for $60» read whole, after a purchase of it for
  // another amount: that one is not what was denied.
  const bool exact = later.precision.empty() || later.precision == "exact";
  const auto doubt = exact ? fact_ledger::RowDoubt() : fact_ledger::RowDoubt::of_row(later.precision, later.doubt);
  if (later.status == "negated")
    return doubt.only({Aspect::amount, Aspect::count, Aspect::day}) && later.value && earlier_value &&
           *later.value != *earlier_value;
  if (later.status != "realized") return false;
  // Another person's doing read whole is theirs («My roommate went to the
  // gas station»); their paying for the thing («my brother paid for the
  // lamp») may be for the user's, unless its amount is another.
  if (later.payer && !later.payer->empty()) {
    static const std::set<std::string, std::less<>> paying = {"paid", "covered", "treated", "footed", "picked",
                                                              "chipped", "reimbursed", "refunded", "split"};
    const auto verb = common::split_whitespace(common::lower(later.verb));
    const bool pays = !verb.empty() && paying.count(bare(verb.front()));
    return doubt.only({Aspect::payer}) &&
           (!pays || (later.value && earlier_value && *later.value != *earlier_value));
  }
  return doubt.only({Aspect::amount, Aspect::count, Aspect::day, Aspect::refund});
}

// The sentences' work list, beside the ledger and not part of its format:
// the sessions whose turns were written, changed or moved, `whole` (their
// rows' own reading may have changed), or that lost a row of a sentence
// (`flw_later_sessions`); and the rows written or changed in a column the
// reading reads (`flw_later_rows`), `whole` where the row's own reading may
// have changed (written, another thing, turn, quote or amount, or not a row
// a pass marks before). A row left as read stays so while neither it nor
// any sentence after it changes, so a pass reads the listed sessions and
// every session from a row to read whole on, and meets the rows of the
// other sessions their sentences may name through the things listed by key
// (`flw_later_keys`). Made at the first pass; a project's first pass reads
// all of it.
constexpr std::string_view kUnread = "('quarantined','rejected')";

// The rows a pass may mark: the same terms on `fl_fact_events`, through
// `r` ("" or "old."); a row whose doubt names "event" in any word is left
// out (in doubt about whether it happened, or about everything).
std::string read_whole_terms(std::string_view r) {
  const std::string p(r);
  return p + "turn_id IS NOT NULL AND " + p + "superseded_by IS NULL AND " + p + "dedup_of IS NULL AND " + p +
         "row_state NOT IN " + std::string(kUnread) + " AND COALESCE(" + p +
         "event_status,'realized') = 'realized' AND "
         "COALESCE(" + p + "payer,'') = '' AND (COALESCE(" + p + "precision,'') IN ('','exact') OR (COALESCE(" + p +
         "doubt,'') <> '' AND instr(" + p + "doubt,'event') = 0))";
}

std::vector<std::string> list_statements() {
  // A row gone from its sentence leaves the sentence changed, not the
  // rest of its session.
  const auto session_of_old_turn = [](std::string_view moved) {
    return "INSERT OR IGNORE INTO flw_later_sessions VALUES ((SELECT session_id FROM fl_turns WHERE turn_id = "
           "old.turn_id" + std::string(moved) + "), 0);";
  };
  const std::string targets =
      "INSERT OR IGNORE INTO flw_later_rows(event_id, whole) VALUES (old.dedup_of, 0);\n"
      "    INSERT OR IGNORE INTO flw_later_rows(event_id, whole) VALUES (new.dedup_of, 0);";
  const auto whole_session = [](std::string_view row) {
    return "INSERT INTO flw_later_sessions VALUES (" + std::string(row) +
           ".session_id, 1) ON CONFLICT(session_id) DO UPDATE SET whole = 1;";
  };
  return {
      "CREATE TABLE IF NOT EXISTS flw_later_sessions (session_id TEXT NOT NULL PRIMARY KEY, whole INTEGER NOT NULL) "
      "WITHOUT ROWID",
      "CREATE TABLE IF NOT EXISTS flw_later_rows (event_id INTEGER NOT NULL PRIMARY KEY, whole INTEGER NOT NULL) "
      "WITHOUT ROWID",
      // The projects read whole once, at their first pass.
      "CREATE TABLE IF NOT EXISTS flw_later_projects (project TEXT NOT NULL PRIMARY KEY) WITHOUT ROWID",
      // The things a pass may mark a row of, by project and name_key: a
      // thing stays listed once told (a pass reads its rows as they stand).
      "CREATE TABLE IF NOT EXISTS flw_later_keys (project TEXT NOT NULL, key TEXT NOT NULL, thing TEXT NOT NULL, "
      "PRIMARY KEY (project, key, thing)) WITHOUT ROWID",
      // A project's sessions in conversation order, its rows a pass may
      // mark by their thing, and the rows marked as corrected by another.
      "CREATE INDEX IF NOT EXISTS flw_later_session_order ON fl_sessions(COALESCE(project_id,'default'), t_occurred, "
      "session_id)",
      "CREATE INDEX IF NOT EXISTS flw_later_things ON fl_fact_events(COALESCE(project_id,'default'), "
      "COALESCE(entity_raw, entity, '')) WHERE " +
          read_whole_terms(""),
      "CREATE INDEX IF NOT EXISTS flw_later_corrected ON fl_fact_events(dedup_of) WHERE dedup_of IS NOT NULL",
      "CREATE TRIGGER IF NOT EXISTS flw_later_session_ai AFTER INSERT ON fl_sessions BEGIN\n"
      "    " + whole_session("new") + "\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_later_session_au AFTER UPDATE OF session_id, project_id, t_occurred ON "
      "fl_sessions BEGIN\n    " + whole_session("old") + "\n    " + whole_session("new") + "\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_later_turn_ai AFTER INSERT ON fl_turns BEGIN\n"
      "    " + whole_session("new") + "\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_later_turn_au AFTER UPDATE ON fl_turns BEGIN\n    " + whole_session("old") +
          "\n    " + whole_session("new") + "\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_later_turn_ad AFTER DELETE ON fl_turns BEGIN\n    " + whole_session("old") +
          "\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_later_fact_ai AFTER INSERT ON fl_fact_events BEGIN\n"
      "    INSERT INTO flw_later_rows(event_id, whole) VALUES (new.event_id, 1) "
      "ON CONFLICT(event_id) DO UPDATE SET whole = 1;\n"
      "    INSERT OR IGNORE INTO flw_later_rows(event_id, whole) VALUES (new.dedup_of, 0);\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_later_fact_au AFTER UPDATE OF event_id, session_id, project_id, turn_id, "
      "quote, entity_raw, entity, event_status, precision, doubt, payer, value_num, predicate, dedup_of, t_valid, "
      "t_valid_end, superseded_by, row_state ON fl_fact_events BEGIN\n"
      "    INSERT INTO flw_later_rows(event_id, whole) VALUES (new.event_id, "
      "old.event_id IS NOT new.event_id OR old.session_id IS NOT new.session_id OR old.project_id IS NOT "
      "new.project_id OR old.turn_id IS NOT new.turn_id OR old.quote IS NOT new.quote OR old.entity_raw IS NOT "
      "new.entity_raw OR old.entity IS NOT new.entity OR old.value_num IS NOT new.value_num OR NOT (" +
          read_whole_terms("old.") +
          ")) ON CONFLICT(event_id) DO UPDATE SET whole = max(whole, excluded.whole);\n    " + targets + "\n    " +
          session_of_old_turn(" AND (old.turn_id IS NOT new.turn_id OR old.project_id IS NOT new.project_id)") +
          "\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_later_fact_ad AFTER DELETE ON fl_fact_events BEGIN\n"
      "    INSERT OR IGNORE INTO flw_later_rows(event_id, whole) VALUES (old.dedup_of, 0);\n    " +
          session_of_old_turn("") + "\nEND",
  };
}

// Makes the work list where it is missing.
void make_list(core::Connection& conn) {
  const auto statements = list_statements();
  const auto found = conn.scalar(
      "SELECT count(*) FROM sqlite_master WHERE name IN ('flw_later_sessions','flw_later_rows','flw_later_keys',"
      "'flw_later_projects',"
      "'flw_later_session_order','flw_later_things','flw_later_corrected','flw_later_session_ai',"
      "'flw_later_session_au','flw_later_turn_ai','flw_later_turn_au','flw_later_turn_ad','flw_later_fact_ai',"
      "'flw_later_fact_au','flw_later_fact_ad')");
  if (found && found->as_int() == static_cast<std::int64_t>(statements.size())) return;
  // A file whose list indexed these rows by project alone drops that index:
  // nothing reads it.
  conn.execute("DROP INDEX IF EXISTS flw_later_read_whole");
  for (const auto& statement : statements) conn.execute(statement);
}

std::string json_list(const std::vector<std::string>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(item);
  return common::dumps(out);
}

std::string json_list(const std::vector<std::int64_t>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto item : items) out.push_back(item);
  return common::dumps(out);
}

// The key under which a sentence may name a thing: the last run of letters
// and digits of its last word, which every form of that word ends in as
// one changed by its ending («lamp», «lamps»; «boxes», «box»). "*" where
// the word does not end in such a run of more than three (any sentence may
// name it). None for a thing no sentence names.
std::optional<std::string> name_key(std::string_view thing) {
  const auto words = common::split_whitespace(common::lower(thing));
  if (words.empty()) return std::nullopt;
  const std::string head = bare(words.back());
  if (head.size() < 3) return std::nullopt;
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::size_t start = head.size();
  while (start > 0 && alnum(head[start - 1])) --start;
  if (head.size() - start <= 3) return "*";
  return head.substr(start);
}

// The runs of letters and digits of a sentence.
std::set<std::string> runs_of(std::string_view text) {
  std::set<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!std::isalnum(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
    out.emplace(text.substr(i, j - i));
    i = j;
  }
  return out;
}

Naming naming_of(std::string_view thing) {
  Naming n;
  n.forms = forms_of(thing);
  n.names = names_of(thing);
  n.squeezed = squeeze(thing);
  n.several_words = common::split_whitespace(thing).size() > 1;
  n.key = name_key(thing);
  return n;
}

// The sessions a pass reads after the writes listed since the last one, in
// `project`: the listed ones, and every one from the first that holds a row
// to read whole on; their entries are taken off the list. No value at the
// project's first pass: every session of it is read.
struct Work {
  std::vector<std::string> sessions;
};

// Lists things of rows, (project, thing), under their keys.
void note_keys(core::Connection& conn, const std::vector<std::pair<std::string, std::string>>& things) {
  for (const auto& [project, thing] : things)
    if (const auto key = name_key(common::drop_invalid_utf8(thing)))
      conn.execute("INSERT OR IGNORE INTO flw_later_keys VALUES (?, ?, ?)", {project, *key, thing});
}

std::vector<std::pair<std::string, std::string>> things_of(const std::vector<core::Row>& rows, std::size_t at) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rows) out.emplace_back(r[at].as_text(), r[at + 1].as_text());
  return out;
}

std::optional<Work> take_work(core::Connection& conn, const std::string& project) {
  make_list(conn);
  // What a project held before its list began is listed nowhere: its first
  // pass reads every session of it, and takes its entries off.
  if (!conn.scalar("SELECT 1 FROM flw_later_projects WHERE project = ?", {project})) {
    conn.execute("INSERT INTO flw_later_projects VALUES (?)", {project});
    conn.execute("DELETE FROM flw_later_sessions WHERE session_id IN (SELECT session_id FROM fl_sessions WHERE "
                 "COALESCE(project_id,'default') = ?)",
                 {project});
    conn.execute("DELETE FROM flw_later_rows WHERE event_id IN (SELECT event_id FROM fl_fact_events WHERE "
                 "COALESCE(project_id,'default') = ?)",
                 {project});
    note_keys(conn, things_of(conn.query("SELECT DISTINCT COALESCE(project_id,'default'), COALESCE(entity_raw, "
                                         "entity, '') FROM fl_fact_events WHERE COALESCE(project_id,'default') = ? "
                                         "AND " + read_whole_terms(""),
                                         {project}),
                              0));
    return std::nullopt;
  }
  std::vector<std::string> listed;  // sessions whose own rows' reading may have changed
  std::vector<std::string> taken_sessions;
  std::set<std::string> touched;  // sessions with a listed sentence
  for (const auto& r : conn.query("SELECT l.session_id, l.whole FROM flw_later_sessions l CROSS JOIN fl_sessions s ON "
                                  "s.session_id = l.session_id WHERE COALESCE(s.project_id,'default') = ?",
                                  {project})) {
    taken_sessions.push_back(r[0].as_text());
    touched.insert(r[0].as_text());
    if (r[1].as_int() != 0) listed.push_back(r[0].as_text());
  }
  std::vector<std::int64_t> whole;
  std::vector<std::int64_t> taken;
  for (const auto& r : conn.query(
           "SELECT l.event_id, l.whole, t.session_id FROM flw_later_rows l CROSS JOIN fl_fact_events f ON f.event_id = "
           "l.event_id LEFT JOIN fl_turns t ON t.turn_id = f.turn_id WHERE COALESCE(f.project_id,'default') = ?",
           {project})) {
    taken.push_back(r[0].as_int());
    if (r[1].as_int() != 0) whole.push_back(r[0].as_int());
    if (const auto session = r[2].opt_text()) touched.insert(*session);
  }
  conn.execute("DELETE FROM flw_later_sessions WHERE session_id IN (SELECT value FROM json_each(?)) OR "
               "session_id NOT IN (SELECT session_id FROM fl_sessions)",
               {json_list(taken_sessions)});
  conn.execute("DELETE FROM flw_later_rows WHERE event_id IN (SELECT value FROM json_each(?)) OR "
               "event_id NOT IN (SELECT event_id FROM fl_fact_events)",
               {json_list(taken)});
  Work work;
  if (touched.empty()) return work;

  // A row a pass may mark whose own reading may have changed meets every
  // sentence after it: every session from the first holding one is read.
  std::set<std::string> sessions = touched;
  std::optional<std::pair<std::string, std::string>> first_whole;  // (t_occurred, session_id)
  const auto earliest = [&](const core::Row& r) {
    const std::pair<std::string, std::string> at{r[0].opt_text().value_or(""), r[1].as_text()};
    if (!first_whole || at < *first_whole) first_whole = at;
  };
  const auto whole_rows = conn.query("SELECT s.t_occurred, s.session_id, COALESCE(f.project_id,'default'), "
                            "COALESCE(f.entity_raw, f.entity, '') FROM json_each(?) j CROSS JOIN fl_fact_events f "
                            "ON f.event_id = j.value CROSS JOIN fl_turns t ON t.turn_id = f.turn_id CROSS JOIN "
                            "fl_sessions s ON s.session_id = t.session_id "
                            "WHERE COALESCE(f.project_id,'default') = ? AND " + read_whole_terms("f."),
                            {json_list(whole), project});
  for (const auto& r : whole_rows) earliest(r);
  note_keys(conn, things_of(whole_rows, 2));
  for (const auto& r : conn.query("SELECT s.t_occurred, s.session_id FROM json_each(?) j CROSS JOIN fl_sessions s ON "
                                  "s.session_id = j.value WHERE EXISTS (SELECT 1 FROM fl_turns t CROSS JOIN "
                                  "fl_fact_events f ON f.turn_id = t.turn_id WHERE t.session_id = s.session_id AND "
                                  "COALESCE(f.project_id,'default') = ? AND " + read_whole_terms("f.") + ")",
                                  {json_list(listed), project}))
    earliest(r);
  if (first_whole)
    for (const auto& r : conn.query("SELECT session_id FROM fl_sessions WHERE COALESCE(project_id,'default') = ? AND "
                                    "(t_occurred > ? OR (t_occurred = ? AND session_id >= ?))",
                                    {project, first_whole->first, first_whole->first, first_whole->second}))
      sessions.insert(r[0].as_text());
  work.sessions.assign(sessions.begin(), sessions.end());
  return work;
}

// Whether a quote (squeezed) stands in a sentence of its turn, and the last
// one it spans.
std::optional<std::size_t> place_quote(const std::string& quote, const std::vector<std::size_t>& turn,
                                       std::vector<Sentence>& sentences, std::size_t row_index, bool attach) {
  std::optional<std::size_t> last;
  for (const std::size_t k : turn) {
    std::string s = sentences[k].text;
    while (!s.empty() && std::string_view(".!?").find(s.back()) != std::string_view::npos) s.pop_back();
    if (s.empty()) continue;
    if (s.find(quote) != std::string::npos || quote.find(s) != std::string::npos) {
      last = std::max(last.value_or(0), k);
      if (attach) sentences[k].rows.push_back(row_index);
    }
  }
  return last;
}

// Whether a quote (squeezed) stands in a sentence of a turn's text.
bool placed_in(const std::string& quote, std::string_view content) {
  std::vector<Sentence> own;
  std::vector<std::size_t> turn;
  for (auto& text : sentences_of(common::drop_invalid_utf8(content))) {
    turn.push_back(own.size());
    own.push_back(Sentence{"", 0, 0, std::move(text), {}, {}});
  }
  return place_quote(quote, turn, own, 0, false).has_value();
}

using SessionAt = std::pair<std::optional<std::string>, std::string>;  // (t_occurred, session_id)

// The sessions a pass reads, their sentences in conversation order and the
// rows placed in them.
struct Reading {
  std::vector<SessionAt> sessions;
  std::set<std::string> read;  // their ids
  std::vector<Sentence> sentences;
  std::vector<Row> rows;
  std::unordered_map<std::string, std::vector<std::size_t>> by_run;  // sentences holding each run, in order
  std::set<std::int64_t> correcting;  // rows a correction was applied to name
};

bool corrects_in(const Sentence& s) {
  if (!s.corrects) s.corrects = corrects().contains(s.text);
  return *s.corrects;
}

bool takes_back_in(const Sentence& s) {
  if (!s.takes_back) s.takes_back = takes_back().contains(s.text);
  return *s.takes_back;
}

// The sentences from `from` on whose words may name a thing.
std::vector<std::size_t> named_from(const Reading& r, const Naming& n, std::size_t from) {
  std::vector<std::size_t> out;
  if (!n.key) return out;
  if (*n.key == "*") {
    for (std::size_t k = from; k < r.sentences.size(); ++k) out.push_back(k);
    return out;
  }
  for (const auto& ending : endings_of(*n.key))
    if (const auto it = r.by_run.find(ending); it != r.by_run.end())
      out.insert(out.end(), std::lower_bound(it->second.begin(), it->second.end(), from), it->second.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// What a later sentence says of an earlier row's thing: whether it names
// the thing (or, the very next sentence, takes something back), and its
// rows about the thing.
struct Look {
  bool names = false, whole_name = false;
  std::vector<const Row*> same;
};

Look look_at(const Reading& r, const Naming& n, std::int64_t row_id, const Sentence& s, bool next) {
  Look l;
  l.whole_name = names_in(s.text, n.names);
  const bool last_word_held = meets(n.forms, s.words);
  if (!l.whole_name && !last_word_held && !next) return l;
  // The rows of the sentence about this thing, and whether one is about a
  // longer name holding it («coffee table» of «coffee»).
  bool longer = false, other_thing = false;
  for (const std::size_t other : s.rows) {
    const Row& later = r.rows[other];
    if (later.id == row_id) continue;
    if (meets(n.names, later.naming.names)) l.same.push_back(&later);
    else if (names_in(later.naming.squeezed, n.names)) longer = true;
    else if (!later.naming.names.empty()) other_thing = true;
  }
  // The last word alone («the tickets» of «museum tickets»), where no row
  // of the sentence is about another thing.
  const bool last_word = n.several_words && last_word_held && !other_thing;
  const bool unnamed = next && !other_thing && takes_back_in(s);
  l.names = (l.whole_name || last_word || unnamed) && !(l.same.empty() && longer);
  return l;
}

// Read for the row: every row of the sentence about the thing is read whole
// and there is one. A sentence that takes something back or corrects it
// («Scratch that, I paid $25 for it») is read only where its correction was
// applied to the row it corrects.
bool reads(const Reading& r, const Look& l, const std::optional<double>& value, const Sentence& s) {
  bool read = !l.same.empty();
  for (const Row* later : l.same)
    if (!read_for(*later, value, s.text)) read = false;
  return read && (!corrects_in(s) || std::any_of(l.same.begin(), l.same.end(), [&](const Row* later) {
                    return r.correcting.count(later->id) > 0;
                  }));
}

// Whether reading the sentence for a row turns on the row's amount (a
// denial, or someone else's paying, of another amount is not of it).
bool turns_on_amount(const Look& l) {
  return std::any_of(l.same.begin(), l.same.end(), [](const Row* later) {
    return later->status == "negated" || (later->payer && !later->payer->empty());
  });
}

void mark_in_doubt(core::Connection& conn, std::int64_t id, fact_ledger::RowDoubt doubt) {
  doubt.add(Aspect::event);
  conn.execute("UPDATE fl_fact_events SET precision = CASE WHEN COALESCE(precision,'') IN ('','exact') "
               "THEN 'approximate' ELSE precision END, doubt = ? WHERE event_id = ?",
               {doubt.text(), id});
}

// Every realised row of the user's whose happening is not in doubt yet: a
// row in doubt about its amount alone still answers whether and when.
std::optional<fact_ledger::RowDoubt> held_doubt(const std::string& precision, const std::optional<std::string>& doubt,
                                               const std::string& status, const std::optional<std::string>& payer) {
  const bool exact = precision.empty() || precision == "exact";
  const auto held = exact ? fact_ledger::RowDoubt() : fact_ledger::RowDoubt::of_row(precision, doubt);
  if (held.about(Aspect::event) || status != "realized" || (payer && !payer->empty())) return std::nullopt;
  return held;
}

// The rows a pass may mark in the sessions it does not read, against the
// read sentences after them. Those sessions and their rows are as the last
// pass left them, so only the read sentences may change their reading, and
// a sentence reads every row of a thing alike but for its amount: each
// thing is read once, and only a thing some sentence leaves unread has its
// rows read.
std::int64_t read_beyond(core::Connection& conn, const std::string& project, const Reading& r) {
  std::int64_t changed = 0;
  struct Hit {
    std::size_t sentence;
    bool on_amount;
  };
  // The keys the read sentences may name a thing by (name_key's are longer
  // than three), and "*".
  std::set<std::string> keys{"*"};
  for (const auto& [run, in] : r.by_run)
    for (auto& ending : endings_of(run))
      if (ending.size() > 3) keys.insert(std::move(ending));
  std::vector<std::pair<std::string, std::string>> things;  // (key, thing)
  for (const auto& t : conn.query("SELECT l.key, l.thing FROM json_each(?) j CROSS JOIN flw_later_keys l ON "
                                  "l.project = ? AND l.key = j.value",
                                  {json_list(std::vector<std::string>(keys.begin(), keys.end())), project}))
    things.emplace_back(t[0].as_text(), t[1].as_text());
  for (const auto& [key, told] : things) {
    // A thing no row a pass may mark holds any more leaves the list (a row
    // of it read whole again is listed again with the rows written).
    if (!conn.scalar("SELECT 1 FROM fl_fact_events WHERE COALESCE(project_id,'default') = ? AND "
                     "COALESCE(entity_raw, entity, '') = ? AND " + read_whole_terms("") + " LIMIT 1",
                     {project, told})) {
      conn.execute("DELETE FROM flw_later_keys WHERE project = ? AND key = ? AND thing = ?", {project, key, told});
      continue;
    }
    const std::string thing = common::drop_invalid_utf8(told);
    const Naming naming = naming_of(thing);
    if (naming.forms.empty()) continue;
    std::vector<Hit> hits;
    for (const std::size_t k : named_from(r, naming, 0)) {
      const Look l = look_at(r, naming, 0, r.sentences[k], false);
      if (!l.names) continue;
      if (turns_on_amount(l)) hits.push_back({k, true});
      else if (!reads(r, l, std::nullopt, r.sentences[k])) hits.push_back({k, false});
    }
    if (hits.empty()) continue;
    for (const auto& f : conn.query(
             "SELECT f.event_id, COALESCE(f.quote,''), f.value_num, COALESCE(f.precision,''), f.doubt, "
             "COALESCE(f.event_status,'realized'), f.payer, s.t_occurred, s.session_id, t.content "
             "FROM fl_fact_events f CROSS JOIN fl_turns t ON t.turn_id = f.turn_id CROSS JOIN fl_sessions s ON "
             "s.session_id = t.session_id WHERE COALESCE(f.project_id,'default') = ? AND "
             "COALESCE(f.entity_raw, f.entity, '') = ? AND " + read_whole_terms("f.") +
                 " AND t.role = 'user' AND COALESCE(s.project_id,'default') = ?",
             {project, told, project})) {
      const SessionAt at{f[7].opt_text(), f[8].as_text()};
      if (r.read.count(at.second)) continue;
      const auto held = held_doubt(f[3].as_text(), f[4].opt_text(), f[5].as_text(), f[6].opt_text());
      const std::string quote = squeeze(common::drop_invalid_utf8(f[1].as_text()));
      if (!held || quote.empty() || !placed_in(quote, f[9].opt_text().value_or(""))) continue;
      const std::int64_t id = f[0].as_int();
      const auto value = f[2].opt_double();
      const bool unread = std::any_of(hits.begin(), hits.end(), [&](const Hit& hit) {
        const Sentence& s = r.sentences[hit.sentence];
        if (!(at < r.sessions[s.at])) return false;
        return !hit.on_amount || !reads(r, look_at(r, naming, id, s, false), value, s);
      });
      if (!unread) continue;
      mark_in_doubt(conn, id, *held);
      ++changed;
    }
  }
  return changed;
}

}  // namespace

std::int64_t read_later_sentences(core::Connection& conn, std::string_view project_view) {
  const std::string project(project_view);
  const auto work = take_work(conn, project);
  if (work && work->sessions.empty()) return 0;
  // The listed sessions drive the read, not the project's index.
  const std::string from_sessions =
      work ? "json_each(?) j CROSS JOIN fl_sessions s ON s.session_id = j.value CROSS JOIN fl_turns t ON "
             "t.session_id = s.session_id "
           : "fl_turns t JOIN fl_sessions s ON s.session_id = t.session_id ";
  const core::Params turn_params = work ? core::Params{json_list(work->sessions), project} : core::Params{project};

  Reading reading;
  auto& sentences = reading.sentences;
  auto& rows = reading.rows;
  std::map<std::int64_t, std::vector<std::size_t>> of_turn;
  std::vector<std::int64_t> turn_ids;
  for (const auto& r : conn.query(
           "SELECT t.turn_id, t.session_id, t.content, s.t_occurred FROM " + from_sessions +
               "WHERE COALESCE(s.project_id,'default') = ? AND t.role = 'user' "
               "ORDER BY s.t_occurred, t.session_id, t.turn_idx",
           turn_params)) {
    const std::int64_t turn = r[0].as_int();
    turn_ids.push_back(turn);
    std::string session = r[1].as_text();
    if (reading.sessions.empty() || reading.sessions.back().second != session) {
      reading.sessions.emplace_back(r[3].opt_text(), session);
      reading.read.insert(session);
    }
    for (auto& text : sentences_of(common::drop_invalid_utf8(r[2].opt_text().value_or("")))) {
      of_turn[turn].push_back(sentences.size());
      Sentence s{session, reading.sessions.size() - 1, turn, std::move(text), {}, {}};
      s.words = words_of(s.text);
      for (const auto& run : runs_of(s.text)) reading.by_run[run].push_back(sentences.size());
      sentences.push_back(std::move(s));
    }
  }
  if (sentences.empty()) return 0;

  const core::Params row_params = work ? core::Params{json_list(turn_ids), project} : core::Params{project};
  for (const auto& r : conn.query(
           "SELECT event_id, turn_id, COALESCE(quote,''), COALESCE(entity_raw, entity, ''), "
           "COALESCE(event_status,'realized'), COALESCE(precision,''), doubt, payer, value_num, COALESCE(predicate,''), "
           "dedup_of, t_valid, t_valid_end "
           "FROM " +
               std::string(work ? "json_each(?) j CROSS JOIN fl_fact_events ON turn_id = j.value " : "fl_fact_events ") +
               "WHERE COALESCE(project_id,'default') = ? AND turn_id IS NOT NULL AND superseded_by IS NULL AND "
               "row_state NOT IN ('quarantined','rejected') ORDER BY event_id",
           row_params)) {
    Row row;
    row.id = r[0].as_int();
    row.turn_id = r[1].as_int();
    row.quote = squeeze(common::drop_invalid_utf8(r[2].as_text()));
    row.thing = common::drop_invalid_utf8(r[3].as_text());
    row.status = r[4].as_text();
    row.precision = r[5].as_text();
    row.doubt = r[6].opt_text();
    row.payer = r[7].opt_text();
    row.value = r[8].opt_double();
    row.verb = r[9].as_text();
    row.dedup_of = r[10].opt_int();
    row.t_valid = r[11].opt_text();
    row.t_valid_end = r[12].opt_text();
    row.naming = naming_of(row.thing);
    // The sentences of its turn its quote spans: each holds a part of the
    // quote, or the quote is within it.
    const auto it = of_turn.find(row.turn_id);
    if (it == of_turn.end() || row.quote.empty()) continue;
    if (const auto last = place_quote(row.quote, it->second, sentences, rows.size(), true)) {
      row.last_sentence = *last;
      rows.push_back(std::move(row));
    }
  }

  // The rows a correction was applied to name the row that corrected them.
  auto& correcting = reading.correcting;
  if (!work) {
    for (const Row& row : rows)
      if (row.dedup_of) correcting.insert(*row.dedup_of);
  } else {
    // Read where they stand, whichever session holds them.
    std::vector<std::int64_t> ids;
    for (const Row& row : rows) ids.push_back(row.id);
    for (const auto& r : conn.query(
             "SELECT f.dedup_of, COALESCE(f.quote,''), t.content FROM json_each(?) j CROSS JOIN fl_fact_events f "
             "ON f.dedup_of = j.value CROSS JOIN fl_turns t ON t.turn_id = f.turn_id CROSS JOIN fl_sessions s ON "
             "s.session_id = t.session_id WHERE COALESCE(f.project_id,'default') = ? AND f.superseded_by IS NULL AND "
             "f.row_state NOT IN "
             "('quarantined','rejected') AND t.role = 'user' AND COALESCE(s.project_id,'default') = ?",
             {json_list(ids), project, project})) {
      const std::string quote = squeeze(common::drop_invalid_utf8(r[1].as_text()));
      if (!quote.empty() && placed_in(quote, r[2].opt_text().value_or(""))) correcting.insert(r[0].as_int());
    }
  }

  std::int64_t changed = 0;
  for (const Row& row : rows) {
    if (row.dedup_of) continue;
    const auto held = held_doubt(row.precision, row.doubt, row.status, row.payer);
    if (!held || row.naming.forms.empty()) continue;
    const std::size_t next = row.last_sentence + 1;
    const bool has_next = next < sentences.size() && sentences[next].session == sentences[row.last_sentence].session;
    bool unread = false, voided = false;
    if (has_next) {
      const Sentence& s = sentences[next];
      const Look look = look_at(reading, row.naming, row.id, s, true);
      const auto& same = look.same;
      // The very next sentence naming the thing read as taking it back or
      // correcting it: the row did not happen, or the correction replaces
      // it (as a correction read elsewhere does).
      if (look.names && look.whole_name) {
        const auto corrected = std::find_if(same.begin(), same.end(), [&](const Row* later) {
          const bool exact = later->precision.empty() || later->precision == "exact";
          return exact && later->status == "realized" && later->value && !later->dedup_of &&
                 (!later->payer || later->payer->empty());
        });
        // A denial of another amount («I didn't buy gas for $25») is not of
        // this one.
        const bool another_amount = std::any_of(same.begin(), same.end(), [&](const Row* later) {
          return later->value && row.value && *later->value != *row.value;
        });
        if (corrected != same.end() && same.size() == 1 && corrects_in(s)) {
          conn.execute("UPDATE fl_fact_events SET dedup_of = ? WHERE event_id = ?", {(*corrected)->id, row.id});
          // A correction of the amount alone keeps the day told before.
          if (!(*corrected)->t_valid)
            conn.execute("UPDATE fl_fact_events SET t_valid = ?, t_valid_end = ? WHERE event_id = ?",
                         {row.t_valid, row.t_valid_end, (*corrected)->id});
          voided = true;
        } else if (corrected == same.end() && !another_amount && retracts().contains(s.text)) {
          // Marked in doubt too: a level's current state, read from the row's
          // precision, keeps no certified answer on it.
          fact_ledger::RowDoubt gone = *held;
          gone.add(Aspect::event);
          conn.execute("UPDATE fl_fact_events SET event_status = 'cancelled', precision = CASE WHEN "
                       "COALESCE(precision,'') IN ('','exact') THEN 'approximate' ELSE precision END, doubt = ? "
                       "WHERE event_id = ?",
                       {gone.text(), row.id});
          for (const Row* later : same)
            if (later->status == "realized")
              conn.execute("UPDATE fl_fact_events SET event_status = 'negated' WHERE event_id = ?", {later->id});
          voided = true;
        }
      }
      if (voided) {
        ++changed;
        continue;
      }
      unread = look.names && !reads(reading, look, row.value, s);
    }
    // Any later sentence that names the thing and leaves it unread, the
    // order aside: only the very next one may take the row back.
    for (const std::size_t k : named_from(reading, row.naming, has_next ? next + 1 : next)) {
      if (unread) break;
      const Look look = look_at(reading, row.naming, row.id, sentences[k], false);
      unread = look.names && !reads(reading, look, row.value, sentences[k]);
    }
    if (!unread) continue;
    mark_in_doubt(conn, row.id, *held);
    ++changed;
  }
  if (work) changed += read_beyond(conn, project, reading);
  ledger::commit_write(conn);
  return changed;
}

}  // namespace engine::memory::certification
