#!/usr/bin/env python3
"""Golden values of the fact writers, written independently of the C++ code
with the standard library only: the rows of the pattern extractor (its rule
table run by Python's own regular-expression engine) and the filled prompts
of the six-pass session ingest (str.format over the prompt lines).

Prints one JSON document (sorted keys, ASCII escapes) on standard output.
"""
import json
import re

# --- number words and claim disposition --------------------------------------

WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
         "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
         "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety",
         "once", "twice", "thrice", "dozen", "hundred", "thousand", "million"]
W = "|".join(re.escape(w) for w in sorted(WORDS, key=len, reverse=True))
NUMBER_WORD_PATTERN = r"(?:a|an|" + W + r")(?:[\s-]+(?:and|a|an|" + W + r")){0,7}"

HYPOTHETICAL = re.compile(r"\b(?:if|would|could|might|hypothetically|suppose|imagine)\b", re.I)
NEGATED = re.compile(r"\b(?:never|not|didn't|did\s+not|don't|do\s+not|wasn't|isn't|cannot|can't)\b", re.I)
PLANNED = re.compile(r"\b(?:plan(?:ned)?\s+to|intend(?:ed)?\s+to|going\s+to|will|scheduled\s+to)\b", re.I)


def claim_disposition(text):
    t = (text or "").strip()
    if not t:
        return "nonfactual"
    if t.endswith("?"):
        return "question"
    for pattern, label in ((HYPOTHETICAL, "hypothetical"), (NEGATED, "negated"), (PLANNED, "planned")):
        if pattern.search(text or ""):
            return label
    return "realized"


# --- pattern extractor ----------------------------------------------------------

DIGIT = r"-?\d[\d,]*(?:\.\d+)?"
NUMBER = "(?:" + DIGIT + "|" + NUMBER_WORD_PATTERN + ")"
CURRENCY = (r"(?:[$€£¥]\s*" + NUMBER + "|" + NUMBER +
            r"\s*(?:dollars?|bucks?|euros?|eur|usd|pounds?\s+sterling|gbp|yen|jpy))")
UNIT = ("(?:minutes?|mins?|hours?|hrs?|days?|weeks?|wks?|months?|mos?|years?|yrs?|miles?|kilometers?|km|"
        "pounds?|lbs?|kilograms?|kg|percent|%)")
QUANTITY = "(?:" + NUMBER + r"\s*" + UNIT + ")"
SCALAR = "(?:" + CURRENCY + "|" + QUANTITY + "|" + NUMBER + ")"
ENTITY = r"[A-Za-z][^,.;!?]{0,100}?"
SENTENCE = re.compile(r"[^.!?\n]+(?:[.!?]+|$)")

RULES = [
    ("purchase_for_amount", r"\b(?:I|we)\s+(?P<trigger>(?:(?:did\s+not|never)\s+)?(?:buy|bought|purchase|purchased|order|ordered))\s+(?P<entity>" + ENTITY + r")\s+(?:for|at)\s+(?P<value>" + CURRENCY + r")\b", "purchase", None, "episodic"),
    ("payment_for_entity", r"\b(?:I|we)\s+(?P<trigger>paid|spent)\s+(?P<value>" + CURRENCY + r")\s+(?:for|on)\s+(?P<entity>" + ENTITY + r")(?=$|[,.;!?])", "payment", None, "episodic"),
    ("entity_cost_amount", r"\b(?:the|my|our|a|an)\s+(?P<entity>" + ENTITY + r")\s+(?P<trigger>cost|costs|was priced at|is priced at|was|is)\s+(?P<value>" + CURRENCY + r")\b", "payment", None, "episodic"),
    ("duration_to_action", r"\b(?P<trigger>took)\s+(?:me|us)\s+(?P<value>" + QUANTITY + r")\s+to\s+(?P<entity>" + ENTITY + r")(?=$|[,.;!?])", "activity", None, "episodic"),
    ("entity_duration", r"\b(?:the|my|our|a|an)\s+(?P<entity>" + ENTITY + r")\s+(?P<trigger>took|lasted)\s+(?P<value>" + QUANTITY + r")\b", "activity", None, "episodic"),
    ("possess_count", r"\b(?:I|we)\s+(?P<trigger>have|had|own|owned)\s+(?P<value>" + SCALAR + r")\s+(?P<entity>" + ENTITY + r")(?=$|[,.;!?])", "possession", None, "static"),
    ("attribute_scalar", r"\b(?:my|our)\s+(?P<entity>" + ENTITY + r")\s+(?P<trigger>is|was|reached|hit|became)\s+(?P<value>" + SCALAR + r")\b", "measurement", None, "static"),
    ("recurring_frequency", r"\b(?:I|we)\s+(?P<entity>" + ENTITY + r")\s+(?P<value>" + NUMBER + r"\s+times?\s+(?:a|per|each|every)\s+(?:day|week|month))\b", "activity", "repeat", "habitual"),
]
RULES = [(n, re.compile(p, re.I), t, pr, a) for (n, p, t, pr, a) in RULES]


def clean_entity(text):
    t = re.sub(r"\s+", " ", text)
    t = t.strip(" \t\r\n,;:.-")
    t = re.sub(r"^(?:the|a|an|my|our)\s+", "", t, count=1, flags=re.I)
    return t[:120].strip()


def extract_flash_rows(user_text):
    rows, seen = [], set()
    for sm in SENTENCE.finditer(user_text or ""):
        sentence = sm.group(0).strip()
        if not sentence or sentence.endswith("?"):
            continue
        for name, pattern, event_type, predicate, aspect in RULES:
            for m in pattern.finditer(sentence):
                raw_entity = m.group("entity")
                entity = clean_entity(raw_entity)
                raw_value = m.group("value")
                value = raw_value.strip()
                if not entity or not value:
                    continue
                trigger = m.groupdict().get("trigger") or ""
                pred = trigger or predicate or name
                key = (name, entity.lower(), value.lower(), sentence.lower())
                if key in seen:
                    continue
                seen.add(key)

                def bind(group, raw):
                    start = sentence.find(raw, m.start(group))
                    return [start, start + len(raw)]

                rows.append({
                    "event_type": event_type, "status": claim_disposition(sentence), "aspect": aspect,
                    "entity": entity, "predicate": pred, "value": value, "date": None, "date_phrase": None,
                    "quote": sentence, "_flash_rule": name,
                    "_binding": {"entity": bind("entity", raw_entity), "value": bind("value", raw_value),
                                 "trigger": bind("trigger", trigger) if trigger else None},
                })
    return rows


FLASH_TEXTS = [
    "I bought a used bike for $250.",
    "I did not buy the car for $5000. If I bought a lamp for $40, I would be happy.",
    "I will buy a lamp for $40. I would buy a boat for $90,000.",
    "I swim three times a week. We jog twice a day.",
    "It took me 3 hours to assemble the desk. The flight lasted nine hours.",
    "Our rent was \u20ac1,200 per month. My dog is a beagle. I have a dog.",
    "I paid $20 for lunch and $30 for dinner; we spent forty dollars on pizza!",
    "I bought shoes for $49.99 yesterday. Mr. Smith and I bought a boat for $500.",
    "I bought a TV for $300!!! It was great.\nI bought shoes for $50\nok",
    "i BOUGHT a lamp FOR $40. I Bought A Lamp for $40.",
    "My score hit 95%. My weight was 80 kg. Our trip took 2 weeks. The caf\u00e9 visit lasted 45 mins.",
    "We own two hundred and fifty books, I had 3 cats, and we owned a  boat.",
    "I never ordered the \u00a5500 ramen for \u00a3 12.50? I purchased the tickets at 30 euros.",
    "The\u00a0movie cost \u00a315. A lesson is $40. An hour took 60 minutes.",
    "Honestly I bought a really long named thing that goes on and on and on and on and on and on and on and on and on and on for $9.",
    "I read 4 times per month. we train one time every week. I practice five time a day.",
    "What did I buy for $5? I bought 3 apples for $2. I bought a car for 5000.",
]

# --- session ingest prompts ---------------------------------------------------------

TRANSCRIBE_PROMPT = "\n".join([
    "/no_think You are a transcription engine. From the SESSION below, list EVERY concrete event or fact involving an activity, purchase, payment, appointment, task, plan, measurement, possession or preference. Rules:",
    "(1) resolve pronouns using the session itself ('I paid $5 for it' -> name the thing);",
    "(2) ONE row per event per date — never merge two dates into one row;",
    "(3) distinct actions on the same object are distinct rows (return vs pick up);",
    "(4) each row MUST include a verbatim quote copied from the session;",
    "(5) do NOT answer questions, do NOT filter by topic, do NOT compute;",
    "(6) extract ONLY facts the USER states about themselves or their life — NEVER the assistant's advice, recommendations, examples or general statements;",
    "(7) classify each row's aspect: 'episodic' = a specific occurrence; 'habitual' = a recurring routine ('every morning', 'on Tuesdays and Thursdays', 'usually'); 'static' = a standing state, possession or preference;",
    "(8) entity = the specific THING/activity/service itself ('zumba class', 'running shoes', 'dentist appointment') — NEVER 'user', 'I', 'me' and never a whole sentence;",
    "(9) ONE row per real-world event: if the same event fits two types (bought boots = purchase AND activity), emit ONLY the primary type — never two rows for one event;",
    "(10) status by TENSE: already-happened/past-tense = 'realized' ('I had an appointment' -> realized); scheduled/future/intended = 'planned';",
    "(11) dates: if the user gives a relative time ('three weeks ago', 'last Tuesday'), put the phrase VERBATIM in date_phrase and leave date null — never guess a date.",
    "Output STRICT JSON: {{\"topics\": [<short topic strings>], \"rows\": [{{\"event_type\": one of {types}, \"status\": one of {statuses}, \"aspect\": one of ['episodic','habitual','static'], \"entity\": str, \"predicate\": str, \"value\": str|null, \"date\": \"YYYY-MM-DD\"|null, \"date_phrase\": str|null, \"quote\": str}}]}}",
    "",
    "SESSION (occurred {t_occurred}):",
    "{session}",
    "",
    "JSON:",
])

SHAPE_FIRST_PROMPT = "\n".join([
    "/no_think You are a transcription engine. Process the SESSION below sentence by sentence, USER turns only (never the assistant's advice or examples). For EACH sentence stating a concrete fact, follow these steps IN ORDER:",
    "STEP 1 - ENTITY: name the specific thing/activity/service this sentence is about ('zumba class', 'running shoes') - NEVER 'user', 'I', 'me', never a whole sentence. If the sentence names several things ('a peace lily and a succulent'), emit ONE row PER thing.",
    "STEP 2 - ASPECT: episodic (a specific occurrence) | habitual ('every morning', 'usually') | static (standing state/possession/preference).",
    "STEP 3 - DATE: absolute date if stated -> 'YYYY-MM-DD'; a relative phrase ('three weeks ago') -> copy it VERBATIM into date_phrase, date null; else null.",
    "STEP 4 - TYPE and STATUS: event_type from the list; past tense = realized, scheduled/intended = planned.",
    "STEP 5 - VALUE: only now, the number this sentence states (with its unit), else null. Never compute; never merge two dates into one row; each row MUST carry a verbatim quote from the session.",
    "Output STRICT JSON: {{\"topics\": [<short topic strings>], \"rows\": [{{\"event_type\": one of {types}, \"status\": one of {statuses}, \"aspect\": one of ['episodic','habitual','static'], \"entity\": str, \"predicate\": str, \"value\": str|null, \"date\": \"YYYY-MM-DD\"|null, \"date_phrase\": str|null, \"quote\": str}}]}}. JSON only.",
    "",
    "SESSION (occurred {t_occurred}):",
    "{session}",
])

SHAPE_FIRST_V2_PROMPT = "\n".join([
    "/no_think You are a transcription engine. USER turns only (never assistant advice/examples). Work in three stages:",
    "STAGE 1 - ENTITY INVENTORY: list every content-bearing noun in the user's sentences that participates in a factual event (bike, helmet, doctor, workshop). NEVER 'user', 'I', 'me', 'it'.",
    "{conj_hint}STAGE 2 - PER-ENTITY ROWS: for EACH noun from stage 1, emit ONE row: entity=<the noun>, aspect (episodic|habitual|static), date ('YYYY-MM-DD' if stated; relative phrase VERBATIM in date_phrase; else null), event_type, status (past=realized, intended=planned), value (the number THIS sentence attaches to THIS entity, else null), quote (verbatim from the session).",
    "STAGE 3 - VERIFY: sentences joining items with 'and'/','/'plus' must yield one row PER item; a value with no specific noun -> do NOT emit the row.",
    "Output STRICT JSON: {{\"topics\": [<short topic strings>], \"rows\": [{{\"event_type\": one of {types}, \"status\": one of {statuses}, \"aspect\": one of ['episodic','habitual','static'], \"entity\": str, \"predicate\": str, \"value\": str|null, \"date\": \"YYYY-MM-DD\"|null, \"date_phrase\": str|null, \"quote\": str}}]}}. JSON only.",
    "",
    "SESSION (occurred {t_occurred}):",
    "{session}",
])

SHAPE_FIRST_V3_PROMPT = "\n".join([
    "/no_think You are a transcription engine. USER turns only. Process each sentence; for sentences stating facts follow this discipline EXACTLY:",
    "RULE A - EVERY NUMBER ITS OWN ROW: if a sentence contains multiple numbers ('83%, a GPA of 3.86 out of 4.0'), emit a SEPARATE row for each MEANINGFUL value, each with the specific thing it measures as the entity (entity='gpa' value=3.86; the 4.0 scale and the 83% are DIFFERENT facts or skipped if not asked-about) - NEVER collapse several numbers into one row, NEVER emit a bare number with a vague entity.",
    "RULE B - CONJUNCTIONS SPLIT: 'my mom is 55 and my dad is 58' -> TWO rows (entity='mom age' value=55; entity='dad age' value=58). Each conjunct is its own entity+value. Applies to 'and', ',', 'plus'.",
    "RULE C - LABEL OR DROP: every value MUST attach to the specific thing it describes (the noun/attribute). If you cannot identify what a number measures, do NOT emit it.",
    "RULE D - DURATIONS: a number followed by a time unit (weeks/months/days/hours/minutes) is a DURATION - extract value=<number> with that unit verbatim ('took me about 3 weeks to complete' -> value=3, entity names the thing that took 3 weeks). Never drop a stated duration; downstream code converts units.",
    "Standard rules still hold: entity is the specific THING (never 'user'/'I'); aspect episodic|habitual|static; date absolute or verbatim date_phrase; past tense=realized; each row carries a verbatim quote.",
    "Output STRICT JSON: {{\"topics\": [<short topic strings>], \"rows\": [{{\"event_type\": one of {types}, \"status\": one of {statuses}, \"aspect\": one of ['episodic','habitual','static'], \"entity\": str, \"predicate\": str, \"value\": str|null, \"date\": \"YYYY-MM-DD\"|null, \"date_phrase\": str|null, \"quote\": str}}]}}. JSON only.",
    "",
    "SESSION (occurred {t_occurred}):",
    "{session}",
])

COMPLETENESS_PROMPT = "\n".join([
    "/no_think You previously extracted these events from the SESSION:",
    "{prev}",
    "",
    "Scan the SESSION again. List ONLY events you MISSED, same strict JSON schema {{\"rows\": [...]}}. If nothing was missed, output {{\"rows\": []}}.",
    "",
    "SESSION:",
    "{session}",
    "",
    "JSON:",
])

VALUE_COMPLETENESS_PROMPT = "\n".join([
    "/no_think You are a transcription engine. From the SESSION below, list EVERY stated QUANTITY about the user's own life: durations ('two weeks', 'a week and a half', 'five hours'), money ('$40', '145 dollars'), distances, and counts. Rules:",
    "(1) one row per quantity, value = the quantity phrase VERBATIM;",
    "(2) entity = the thing the quantity is about ('marvel movie marathon', 'bike helmet') — never 'I';",
    "(3) each row MUST include a verbatim quote from the session containing the quantity;",
    "(4) ONLY the user's own statements — never assistant advice;",
    "(5) do NOT compute, convert or sum — copy the stated phrase only.",
    "Output STRICT JSON: {{\"rows\": [{{\"event_type\": one of {types}, \"status\": one of {statuses}, \"aspect\": one of ['episodic','habitual','static'], \"entity\": str, \"predicate\": str, \"value\": str, \"date\": null, \"date_phrase\": str|null, \"quote\": str}}]}}",
    "",
    "SESSION (occurred {t_occurred}):",
    "{session}",
    "",
    "JSON:",
])

EVENT_TYPES = ["purchase", "payment", "appointment", "activity", "travel", "task", "consumption", "measurement",
               "possession", "preference_statement", "plan", "recommendation", "statement", "other"]
STATUSES = ["realized", "planned", "recommended", "hypothetical", "negated", "cancelled"]
CONJ = re.compile(r"\b([a-z][a-z'-]{2,}(?:\s+[a-z][a-z'-]{2,})?)\s*(?:,|\band\b|\bplus\b|\bas well as\b)\s*"
                  r"(?:a\s+|an\s+|the\s+)?([a-z][a-z'-]{2,}(?:\s+[a-z][a-z'-]{2,})?)", re.I)


def conjunction_hint(text, cap=8):
    pairs = []
    for m in CONJ.finditer(text or ""):
        a, b = m.group(1).strip(), m.group(2).strip()
        if a.lower() != b.lower():
            pairs.append("['" + a + "' + '" + b + "']")
            if len(pairs) >= cap:
                break
    if not pairs:
        return ""
    return "DETECTED CONJUNCTIONS (each side needs its OWN row): " + " ".join(pairs) + "\n"


def first_prompt(shape_first, raw, t_occurred):
    if shape_first == "v3":
        tmpl = SHAPE_FIRST_V3_PROMPT
    elif shape_first == "v2":
        tmpl = SHAPE_FIRST_V2_PROMPT.replace("{conj_hint}", conjunction_hint(raw))
    elif shape_first:
        tmpl = SHAPE_FIRST_PROMPT
    else:
        tmpl = TRANSCRIBE_PROMPT
    return tmpl.format(types=sorted(EVENT_TYPES), statuses=sorted(STATUSES), t_occurred=t_occurred,
                       session=raw[:12000])


TRANSCRIPT = ("user: I bought a peace lily and a succulent for {session} dollars \u2014 caf\u00e9 {{x}}.\n"
              "assistant: Nice, plants plus pots!\n"
              "user: My mom is 55 and my dad is 58.")
PLAIN = "user: I bought a lamp.\nassistant: ok"
KEPT = [{"entity": "peace lily", "quote": "I bought a peace lily and a succulent for {session} dollars \u2014 caf\u00e9 {{x}}."},
        {"entity": "caf\u00e9 \U0001F600", "quote": "short"}]


def main():
    out = {
        "flash": [{"text": t, "rows": extract_flash_rows(t)} for t in FLASH_TEXTS],
        "first_prompts": [{"shape_first": sf, "transcript": tr, "t_occurred": "2024-03-05T10:00 {x}",
                           "prompt": first_prompt(sf, tr, "2024-03-05T10:00 {x}")}
                          for tr in (TRANSCRIPT, PLAIN) for sf in (False, True, "v2", "v3", "V3", "", "yes")],
        "completeness": {
            "transcript": TRANSCRIPT, "kept": KEPT,
            "prompt": COMPLETENESS_PROMPT.format(
                prev=json.dumps([{"entity": r["entity"], "quote": r["quote"][:60]} for r in KEPT]),
                session=TRANSCRIPT[:12000]),
        },
        "value_pass": {
            "transcript": TRANSCRIPT,
            "prompt": VALUE_COMPLETENESS_PROMPT.format(types=sorted(EVENT_TYPES), statuses=sorted(STATUSES),
                                                       t_occurred="2024-03-05", session=TRANSCRIPT[:12000]),
        },
    }
    print(json.dumps(out, sort_keys=True, ensure_ascii=True, indent=1))


if __name__ == "__main__":
    main()
