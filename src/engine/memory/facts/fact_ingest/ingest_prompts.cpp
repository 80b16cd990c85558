/*
 * Keeps the model prompts as templates and fills them for one session. For the first pass, the
 * caller's choice goes through first_pass_template, which returns one of four fixed texts, and
 * first_pass_prompt fills it; the other two builders each have one template of their own. The
 * builders take the transcript through shown(), so each pass of the model reads the same stretch
 * of text. Every single-braced name in a template is matched by an entry in the fills of its
 * builder, so a new placeholder needs a change in both places.
 */
#include "engine/memory/facts/fact_ingest/ingest_prompts.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/text_template.hpp"
#include "engine/memory/facts/fact_ingest/ingest_helpers.hpp"

namespace engine::memory::fact_ingest {

// The texts reach the model byte for byte; each line is one literal.
const std::string& TRANSCRIBE_PROMPT() {
  // Built on the first call and kept for the life of the program. Each call returns the same
  // object, which first_pass_prompt relies on when it compares template addresses. The P delimiter
  // lets the text hold quotes and parentheses without escapes, and since raw literals do not
  // interpret backslashes, the newlines come from the ordinary "\n" literals between them.
  static const std::string p =
      R"P(/no_think You are a transcription engine. From the SESSION below, list EVERY concrete event or fact involving an activity, purchase, payment, appointment, task, plan, measurement, possession or preference. Rules:)P" "\n"
      R"P((1) resolve pronouns using the session itself ('I paid $5 for it' -> name the thing);)P" "\n"
      R"P((2) ONE row per event per date — never merge two dates into one row;)P" "\n"
      R"P((3) distinct actions on the same object are distinct rows (return vs pick up);)P" "\n"
      R"P((4) each row MUST include a verbatim quote copied from the session;)P" "\n"
      R"P((5) do NOT answer questions, do NOT filter by topic, do NOT compute;)P" "\n"
      R"P((6) extract ONLY facts the USER states about themselves or their life — NEVER the assistant's advice, recommendations, examples or general statements;)P" "\n"
      R"P((7) classify each row's aspect: 'episodic' = a specific occurrence; 'habitual' = a recurring routine ('every morning', 'on Tuesdays and Thursdays', 'usually'); 'static' = a standing state, possession or preference;)P" "\n"
      R"P((8) entity = the specific THING/activity/service itself ('zumba class', 'running shoes', 'dentist appointment') — NEVER 'user', 'I', 'me' and never a whole sentence;)P" "\n"
      R"P((9) ONE row per real-world event: if the same event fits two types (bought boots = purchase AND activity), emit ONLY the primary type — never two rows for one event;)P" "\n"
      R"P((10) status by TENSE: already-happened/past-tense = 'realized' ('I had an appointment' -> realized); scheduled/future/intended = 'planned';)P" "\n"
      R"P((11) dates: if the user gives a relative time ('three weeks ago', 'last Tuesday'), put the phrase VERBATIM in date_phrase and leave date null — never guess a date.)P" "\n"
      R"P(Output STRICT JSON: {{"topics": [<short topic strings>], "rows": [{{"event_type": one of {types}, "status": one of {statuses}, "aspect": one of ['episodic','habitual','static'], "entity": str, "predicate": str, "value": str|null, "date": "YYYY-MM-DD"|null, "date_phrase": str|null, "quote": str}}]}})P" "\n"
      "" "\n"
      R"P(SESSION (occurred {t_occurred}):)P" "\n"
      R"P({session})P" "\n"
      "" "\n"
      R"P(JSON:)P";
  return p;
}

const std::string& SHAPE_FIRST_PROMPT() {
  // Takes the same four fills as TRANSCRIBE_PROMPT, so the two can be exchanged without a change
  // in first_pass_prompt. The steps are ordered so that the entity is named first and the number
  // is read last. This text ends with the transcript itself; the demand for JSON sits in the
  // schema line instead of a closing cue.
  static const std::string p =
      R"P(/no_think You are a transcription engine. Process the SESSION below sentence by sentence, USER turns only (never the assistant's advice or examples). For EACH sentence stating a concrete fact, follow these steps IN ORDER:)P" "\n"
      R"P(STEP 1 - ENTITY: name the specific thing/activity/service this sentence is about ('zumba class', 'running shoes') - NEVER 'user', 'I', 'me', never a whole sentence. If the sentence names several things ('a peace lily and a succulent'), emit ONE row PER thing.)P" "\n"
      R"P(STEP 2 - ASPECT: episodic (a specific occurrence) | habitual ('every morning', 'usually') | static (standing state/possession/preference).)P" "\n"
      R"P(STEP 3 - DATE: absolute date if stated -> 'YYYY-MM-DD'; a relative phrase ('three weeks ago') -> copy it VERBATIM into date_phrase, date null; else null.)P" "\n"
      R"P(STEP 4 - TYPE and STATUS: event_type from the list; past tense = realized, scheduled/intended = planned.)P" "\n"
      R"P(STEP 5 - VALUE: only now, the number this sentence states (with its unit), else null. Never compute; never merge two dates into one row; each row MUST carry a verbatim quote from the session.)P" "\n"
      R"P(Output STRICT JSON: {{"topics": [<short topic strings>], "rows": [{{"event_type": one of {types}, "status": one of {statuses}, "aspect": one of ['episodic','habitual','static'], "entity": str, "predicate": str, "value": str|null, "date": "YYYY-MM-DD"|null, "date_phrase": str|null, "quote": str}}]}}. JSON only.)P" "\n"
      "" "\n"
      R"P(SESSION (occurred {t_occurred}):)P" "\n"
      R"P({session})P";
  return p;
}

const std::string& SHAPE_FIRST_V2_PROMPT() {
  // The one template with a {conj_hint} placeholder. It stands directly before "STAGE 2" with no
  // newline between them, so a hint that is not empty has to bring its own line end if STAGE 2 is
  // to start a new line. An empty hint leaves the stage list as it reads here.
  static const std::string p =
      R"P(/no_think You are a transcription engine. USER turns only (never assistant advice/examples). Work in three stages:)P" "\n"
      R"P(STAGE 1 - ENTITY INVENTORY: list every content-bearing noun in the user's sentences that participates in a factual event (bike, helmet, doctor, workshop). NEVER 'user', 'I', 'me', 'it'.)P" "\n"
      R"P({conj_hint}STAGE 2 - PER-ENTITY ROWS: for EACH noun from stage 1, emit ONE row: entity=<the noun>, aspect (episodic|habitual|static), date ('YYYY-MM-DD' if stated; relative phrase VERBATIM in date_phrase; else null), event_type, status (past=realized, intended=planned), value (the number THIS sentence attaches to THIS entity, else null), quote (verbatim from the session).)P" "\n"
      R"P(STAGE 3 - VERIFY: sentences joining items with 'and'/','/'plus' must yield one row PER item; a value with no specific noun -> do NOT emit the row.)P" "\n"
      R"P(Output STRICT JSON: {{"topics": [<short topic strings>], "rows": [{{"event_type": one of {types}, "status": one of {statuses}, "aspect": one of ['episodic','habitual','static'], "entity": str, "predicate": str, "value": str|null, "date": "YYYY-MM-DD"|null, "date_phrase": str|null, "quote": str}}]}}. JSON only.)P" "\n"
      "" "\n"
      R"P(SESSION (occurred {t_occurred}):)P" "\n"
      R"P({session})P";
  return p;
}

const std::string& SHAPE_FIRST_V3_PROMPT() {
  // Splits by number, where the v2 text splits by noun: 'my mom is 55 and my dad is 58' should
  // come back as two rows with the values 55 and 58. The reply schema is the same as in the other
  // first-pass texts, so reply_rows reads them all alike.
  static const std::string p =
      R"P(/no_think You are a transcription engine. USER turns only. Process each sentence; for sentences stating facts follow this discipline EXACTLY:)P" "\n"
      R"P(RULE A - EVERY NUMBER ITS OWN ROW: if a sentence contains multiple numbers ('83%, a GPA of 3.86 out of 4.0'), emit a SEPARATE row for each MEANINGFUL value, each with the specific thing it measures as the entity (entity='gpa' value=3.86; the 4.0 scale and the 83% are DIFFERENT facts or skipped if not asked-about) - NEVER collapse several numbers into one row, NEVER emit a bare number with a vague entity.)P" "\n"
      R"P(RULE B - CONJUNCTIONS SPLIT: 'my mom is 55 and my dad is 58' -> TWO rows (entity='mom age' value=55; entity='dad age' value=58). Each conjunct is its own entity+value. Applies to 'and', ',', 'plus'.)P" "\n"
      R"P(RULE C - LABEL OR DROP: every value MUST attach to the specific thing it describes (the noun/attribute). If you cannot identify what a number measures, do NOT emit it.)P" "\n"
      R"P(RULE D - DURATIONS: a number followed by a time unit (weeks/months/days/hours/minutes) is a DURATION - extract value=<number> with that unit verbatim ('took me about 3 weeks to complete' -> value=3, entity names the thing that took 3 weeks). Never drop a stated duration; downstream code converts units.)P" "\n"
      R"P(Standard rules still hold: entity is the specific THING (never 'user'/'I'); aspect episodic|habitual|static; date absolute or verbatim date_phrase; past tense=realized; each row carries a verbatim quote.)P" "\n"
      R"P(Output STRICT JSON: {{"topics": [<short topic strings>], "rows": [{{"event_type": one of {types}, "status": one of {statuses}, "aspect": one of ['episodic','habitual','static'], "entity": str, "predicate": str, "value": str|null, "date": "YYYY-MM-DD"|null, "date_phrase": str|null, "quote": str}}]}}. JSON only.)P" "\n"
      "" "\n"
      R"P(SESSION (occurred {t_occurred}):)P" "\n"
      R"P({session})P";
  return p;
}

const std::string& COMPLETENESS_PROMPT() {
  // Needs only {prev} and {session}; types, statuses and date are not filled in here. After
  // filling, the doubled braces become plain ones, so the model reads {"rows": []} as the answer
  // for nothing missed, and reply_rows turns that answer into zero elements.
  static const std::string p =
      R"P(/no_think You previously extracted these events from the SESSION:)P" "\n"
      R"P({prev})P" "\n"
      "" "\n"
      R"P(Scan the SESSION again. List ONLY events you MISSED, same strict JSON schema {{"rows": [...]}}. If nothing was missed, output {{"rows": []}}.)P" "\n"
      "" "\n"
      R"P(SESSION:)P" "\n"
      R"P({session})P" "\n"
      "" "\n"
      R"P(JSON:)P";
  return p;
}

const std::string& VALUE_COMPLETENESS_PROMPT() {
  // The schema differs from the first pass in two members: "value" may not be null, and "date" is
  // fixed to null. A row from this pass that follows the schema can therefore get a date only
  // through its date_phrase. Quantities are asked for as stated, because write_rows does the
  // conversion to number and unit later.
  static const std::string p =
      R"P(/no_think You are a transcription engine. From the SESSION below, list EVERY stated QUANTITY about the user's own life: durations ('two weeks', 'a week and a half', 'five hours'), money ('$40', '145 dollars'), distances, and counts. Rules:)P" "\n"
      R"P((1) one row per quantity, value = the quantity phrase VERBATIM;)P" "\n"
      R"P((2) entity = the thing the quantity is about ('marvel movie marathon', 'bike helmet') — never 'I';)P" "\n"
      R"P((3) each row MUST include a verbatim quote from the session containing the quantity;)P" "\n"
      R"P((4) ONLY the user's own statements — never assistant advice;)P" "\n"
      R"P((5) do NOT compute, convert or sum — copy the stated phrase only.)P" "\n"
      R"P(Output STRICT JSON: {{"rows": [{{"event_type": one of {types}, "status": one of {statuses}, "aspect": one of ['episodic','habitual','static'], "entity": str, "predicate": str, "value": str, "date": null, "date_phrase": str|null, "quote": str}}]}})P" "\n"
      "" "\n"
      R"P(SESSION (occurred {t_occurred}):)P" "\n"
      R"P({session})P" "\n"
      "" "\n"
      R"P(JSON:)P";
  return p;
}

namespace {

// A std::set iterates in sorted order, so equal sets give equal prompt text. The size test is
// false only while `out` holds just the bracket, which puts a comma before every name but the
// first: {"a", "b"} becomes "['a', 'b']", and an empty set becomes "[]".
std::string quoted_list(const std::set<std::string>& names) {
  std::string out = "[";
  for (const auto& name : names) out += (out.size() > 1 ? ", " : "") + common::py_repr(name);
  return out + "]";
}

// Cuts by characters and not by bytes, so a multi-byte character is not split at the end. Of a
// transcript of 12500 characters the model misses the last 500, while ingest_session still splits
// and stores the whole text.
std::string shown(std::string_view raw_text) { return std::string(common::cp_head(raw_text, kSessionShown)); }

}  // namespace

const std::string& types_text() {
  // Rendered once, on first use; a change to the set after that would not reach the prompts.
  static const std::string t = quoted_list(_EVENT_TYPES());
  return t;
}

const std::string& statuses_text() {
  static const std::string t = quoted_list(_STATUSES());
  return t;
}

// Returns a reference to the static text and not a copy, so the caller can tell by address which
// template was chosen. get_if yields null when the variant holds the flag, and control then falls
// to the last line.
const std::string& first_pass_template(const ShapeFirst& shape_first) {
  if (const auto* text = std::get_if<std::string>(&shape_first)) {
    if (*text == "v3") return SHAPE_FIRST_V3_PROMPT();
    if (*text == "v2") return SHAPE_FIRST_V2_PROMPT();
    // Matching is exact, so "V3" and even the text "false" count as other non-empty texts and
    // select SHAPE_FIRST_PROMPT.
    return text->empty() ? TRANSCRIBE_PROMPT() : SHAPE_FIRST_PROMPT();
  }
  // The text alternative has returned by now, so get<bool> cannot throw for a variant that holds a
  // value.
  return std::get<bool>(shape_first) ? SHAPE_FIRST_PROMPT() : TRANSCRIBE_PROMPT();
}

std::string first_pass_prompt(const ShapeFirst& shape_first, std::string_view raw_text, std::string_view t_occurred) {
  const std::string& tmpl = first_pass_template(shape_first);
  common::TemplateFills fills{{"types", types_text()},
                              {"statuses", statuses_text()},
                              {"t_occurred", std::string(t_occurred)},
                              {"session", shown(raw_text)}};
  // Comparing addresses asks which template was chosen without repeating the "v2" rule of
  // first_pass_template. It works only while both calls return the same static object; a template
  // returned by value would break it. The hint is computed for this template alone.
  if (&tmpl == &SHAPE_FIRST_V2_PROMPT()) fills.emplace("conj_hint", conjunction_hint(raw_text));
  return common::format_template(tmpl, fills);
}

// Reduces each row to entity and quote, enough for the model to recognise what it already gave,
// and leaves out the other members. With no kept rows, {prev} becomes an empty array and the model
// is still asked for what was missed.
std::string completeness_prompt(const std::vector<nlohmann::ordered_json>& kept_rows, std::string_view raw_text) {
  nlohmann::ordered_json prev = nlohmann::ordered_json::array();
  for (const auto& row : kept_rows) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    // value() uses the default only when the key is missing; a member that is present but not a
    // string makes it throw. The rows should therefore be ones that reply_rows has kept, as
    // ingest_session passes them.
    item["entity"] = row.value("entity", "");
    // value() returns a temporary string, so the shortened text is copied into a string of its own
    // within the same expression.
    item["quote"] = std::string(common::cp_head(row.value("quote", ""), 60));
    prev.push_back(std::move(item));
  }
  return common::format_template(COMPLETENESS_PROMPT(),
                                 {{"prev", common::dumps(prev, common::json_style::standard)},
                                  {"session", shown(raw_text)}});
}

std::string value_pass_prompt(std::string_view raw_text, std::string_view t_occurred) {
  // Same fills as the first pass without a hint, since this template is fixed and does not depend
  // on shape_first.
  return common::format_template(VALUE_COMPLETENESS_PROMPT(), {{"types", types_text()},
                                                               {"statuses", statuses_text()},
                                                               {"t_occurred", std::string(t_occurred)},
                                                               {"session", shown(raw_text)}});
}

}  // namespace engine::memory::fact_ingest
