#!/usr/bin/env python3
"""Golden values of the fact ledger's text layer, written independently of
the C++ code with the standard library only: number-word values and spans,
currencies, number anchors with their offsets, density verdicts, claim
dispositions and clauses, refusal classifications and coverage-map hashes,
read-side anchor-index rows and hashes, witness scans and deficits.

Prints one JSON document (sorted keys, ASCII escapes) on standard output.
"""
import hashlib
import json
import re

# --- number words -----------------------------------------------------------

SMALL = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
         "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"]
SMALL = {w: i for i, w in enumerate(SMALL)}
TENS = {w: 10 * (i + 2) for i, w in enumerate(
    ["twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"])}
SPECIAL = {"once": 1, "twice": 2, "thrice": 3, "dozen": 12}
VALUES = dict(SMALL)
VALUES.update(TENS)
VALUES.update(SPECIAL)
VALUES.update({"hundred": 100, "thousand": 1000, "million": 1000000})
STARTERS = set(VALUES) | {"a", "an"}
ALLOWED = STARTERS | {"and"}
WORD = re.compile(r"[a-z]+", re.I)


def parse_words(words):
    n = len(words)
    if n == 0:
        return None
    if n == 1 and words[0] in ("once", "twice", "thrice"):
        return float(SPECIAL[words[0]])
    total = current = 0
    seen = False
    for i, w in enumerate(words):
        if w == "and":
            if not seen or i == n - 1:
                return None
            continue
        if w in ("a", "an"):
            nxt = words[i + 1] if i + 1 < n else ""
            if nxt not in ("hundred", "thousand", "million", "dozen"):
                return None
            current += 1
        elif w in SMALL or w in TENS:
            current += VALUES[w]
        elif w == "dozen":
            current = max(current, 1) * 12
        elif w == "hundred":
            current = max(current, 1) * 100
        elif w in ("thousand", "million"):
            total += max(current, 1) * VALUES[w]
            current = 0
        else:
            return None
        seen = True
    return float(total + current) if seen else None


def parse_number_words(text):
    return parse_words([m.group(0).lower() for m in WORD.finditer((text or "").replace("-", " "))])


def iter_number_words(text, max_words=8):
    text = text or ""
    toks = [(m.group(0).lower(), m.start(), m.end()) for m in WORD.finditer(text)]
    i = 0
    while i < len(toks):
        if toks[i][0] not in STARTERS:
            i += 1
            continue
        best = None
        for j in range(i, min(len(toks), i + max_words)):
            if toks[j][0] not in ALLOWED:
                break
            value = parse_number_words(text[toks[i][1]:toks[j][2]])
            if value is not None:
                best = (value, toks[i][1], toks[j][2], j)
        if best is None:
            i += 1
            continue
        yield best[:3]
        i = best[3] + 1


def canonical_currency(text):
    low = (text or "").lower()
    for sym, code in (("$", "$"), ("\u20ac", "EUR"), ("\u00a3", "GBP"), ("\u00a5", "JPY")):
        if sym in low:
            return code
    for word, code in (("dollar", "$"), ("dollars", "$"), ("buck", "$"), ("bucks", "$"), ("usd", "$"),
                       ("euro", "EUR"), ("euros", "EUR"), ("eur", "EUR"), ("sterling", "GBP"), ("gbp", "GBP"),
                       ("yen", "JPY"), ("jpy", "JPY")):
        if re.search(r"\b" + re.escape(word) + r"\b", low):
            return code
    if re.search(r"\bpounds?\b", low) and re.search(
            r"\b(?:paid|pay|spent|spend|cost|costs|price|priced|worth|earned|budget|money|cash)\b", low):
        return "GBP"
    return None


# --- anchors ------------------------------------------------------------------

SENTENCE = re.compile(r"[^\n]+?(?:[!?]+|\.(?=\s|$)|$)", re.M)
NUM_ANCHOR = re.compile(r"[$€£¥]\s?-?\d[\d,]*(?:\.\d+)?|(?<![\w-])-?\d[\d,]*(?:\.\d+)?\s?%"
                        r"|(?<![\w-])-?\d[\d,]*(?:\.\d+)?(?![\w-])")


def _num(s):
    t = ("" if s is None else str(s)).replace(",", "")
    m = re.search(r"-?\d[\d,]*(?:\.\d+)?", t)
    if m:
        return float(m.group(0))
    return parse_number_words(s)


def enumerate_anchor_mentions(text):
    out = []
    for sm in SENTENCE.finditer(text or ""):
        body = sm.group(0)
        lead = len(body) - len(body.lstrip())
        sent = body.strip()
        s0 = sm.start() + lead
        items = []
        nums = []
        for m in NUM_ANCHOR.finditer(sent):
            nums.append((m.start(), m.end()))
            items.append((m.start(), m.end(), _num(m.group(0)), m.group(0).strip()))
        for value, a, b in iter_number_words(sent):
            if any(a < ne and b > ns for ns, ne in nums):
                continue
            items.append((a, b, value, sent[a:b]))
        items.sort(key=lambda it: (it[0], it[1]))
        for a, b, value, raw in items:
            out.append({"value": round(value, 2), "raw": raw.strip(), "sentence": sent, "sentence_start": s0,
                        "anchor_start": s0 + a, "anchor_end": s0 + b})
    return out


# --- density -------------------------------------------------------------------

CONJ = re.compile(r"\b(?:and|plus|as well as|while|but)\b|,", re.I)
OWN = re.compile(r"\b(?:my|our|their|his|her|its)\b", re.I)
APPROX = re.compile(r"\b(?:about|around|approximately|roughly|nearly|almost|over|under|at least|up to)\b", re.I)
TEMPORAL = re.compile(r"\b(?:ago|before|after|since|until|last|next|yesterday|today|tomorrow|monday|tuesday"
                      r"|wednesday|thursday|friday|saturday|sunday)\b", re.I)
COMPARE = re.compile(r"\b(?:more|less|than|versus|vs|difference|increased|decreased)\b", re.I)


def information_density(s):
    n = len(enumerate_anchor_mentions(s))
    score, reasons = 0, []
    if n >= 2:
        score += min(3, n - 1)
        reasons.append("multiple-anchors:%d" % n)
    if CONJ.search(s):
        score += 1
        reasons.append("conjunction")
    if n >= 2 and len(OWN.findall(s)) >= 2:
        score += 1
        reasons.append("multiple-binding-cues")
    for pattern, reason in ((APPROX, "precision-modifier"), (TEMPORAL, "temporal"), (COMPARE, "comparison")):
        if pattern.search(s):
            score += 1
            reasons.append(reason)
    if any(c in s for c in "$€£¥%"):
        score += 1
        reasons.append("typed-anchor")
    band = "high" if score >= 3 else ("medium" if score >= 1 else "easy")
    return {"score": score, "band": band, "reasons": reasons}


# --- claim disposition -----------------------------------------------------------

HYPO = re.compile(r"\b(?:if|would|could|might|hypothetically|suppose|imagine)\b", re.I)
NEG = re.compile(r"\b(?:never|not|didn't|did\s+not|don't|do\s+not|wasn't|isn't|cannot|can't)\b", re.I)
PLAN = re.compile(r"\b(?:plan(?:ned)?\s+to|intend(?:ed)?\s+to|going\s+to|will|scheduled\s+to)\b", re.I)
BREAK = re.compile(r"\s*;\s*|\s+\bbut\b\s+", re.I)


def claim_disposition(text):
    t = (text or "").strip()
    if not t:
        return "nonfactual"
    if t.endswith("?"):
        return "question"
    for pattern, label in ((HYPO, "hypothetical"), (NEG, "negated"), (PLAN, "planned")):
        if pattern.search(t):
            return label
    return "realized"


def anchor_clause(sentence, start, end):
    sentence = sentence or ""
    cs = 0
    for m in BREAK.finditer(sentence):
        if cs <= start < m.start():
            return sentence[cs:m.start()].strip()
        cs = m.end()
    return sentence[cs:].strip()


# --- refusal codes -------------------------------------------------------------------

CODES = ["NO_ANCHORS", "SCOPE_INCOMPLETE", "SCOPE_MISSING_TEXT", "UNIT_INCOMPATIBLE", "DEMAND_UNIT_NOT_CERTIFIABLE",
         "ALGEBRA_VETO", "COLLISION_SUM", "AVA_HYBRID_MISMATCH", "CONTRADICTION_IN_SCOPE", "ABSENCE_REFUSE",
         "DERIVABILITY_VETO", "PRECISION_GATE", "DEFICIT_COVERAGE", "MERGE_SENSITIVITY", "STRICT_CERTIFICATE",
         "NO_YES_VERDICTS", "PLANTED_OR_GOLD_ABSTAIN", "TENANT_SCOPE", "ATTRIBUTE_ANCHOR", "ROLE_INCOMPLETE",
         "COVERAGE", "OTHER", "CONTROL_OTHER"]
REMEDY = dict(zip(CODES, ["connector", "manifest", "manifest", "role_tagging", "role_tagging",
                          "genuinely_unanswerable", "policy_conflict", "genuinely_unanswerable", "policy_conflict",
                          "manifest", "genuinely_unanswerable", "role_tagging", "connector", "policy_conflict",
                          "review", "genuinely_unanswerable", "genuinely_unanswerable", "review",
                          "genuinely_unanswerable", "role_tagging", "connector", "review", "review"]))
PATTERNS = [
    ("control-other|unmapped.other.control", "CONTROL_OTHER"),
    ("absence-guard|REFUSE_TO_CERTIFY", "ABSENCE_REFUSE"),
    ("contradiction-veto", "CONTRADICTION_IN_SCOPE"),
    ("algebra-veto|algebra veto", "ALGEBRA_VETO"),
    ("collision-sum|double-count", "COLLISION_SUM"),
    ("ava-hybrid|mismatch answer=", "AVA_HYBRID_MISMATCH"),
    ("demand-unit-not-certifiable", "DEMAND_UNIT_NOT_CERTIFIABLE"),
    ("unit-incompatible|wrong.?unit", "UNIT_INCOMPATIBLE"),
    ("derivability", "DERIVABILITY_VETO"),
    ("precision-gate", "PRECISION_GATE"),
    ("deficit-gate|incomplete coverage", "DEFICIT_COVERAGE"),
    ("merge-sensitivity", "MERGE_SENSITIVITY"),
    ("strict-certificate|Zone [BC]", "STRICT_CERTIFICATE"),
    ("no-yes-verdicts|all-ambiguous|no-unit-compatible", "NO_YES_VERDICTS"),
    ("no-indexed-anchors|no anchors|no-matching-anchor", "NO_ANCHORS"),
    ("tenant-scope", "TENANT_SCOPE"),
    ("attribute-anchor", "ATTRIBUTE_ANCHOR"),
    ("role-incomplete", "ROLE_INCOMPLETE"),
    (r"\b(exact|bridged|uncovered_entity|uncovered_window|coverage)\b", "COVERAGE"),
    ("scope-not-closed|incomplete-scope|no_manifest", "SCOPE_INCOMPLETE"),
    ("no scope text|skipped-no-scope|no-scope", "SCOPE_MISSING_TEXT"),
    (r"\bcontradiction\b", "CONTRADICTION_IN_SCOPE"),
    (r"\brefuse\b", "ABSENCE_REFUSE"),
    (r"ABSTAIN|gold.?ABSTAIN|\babstain\b", "PLANTED_OR_GOLD_ABSTAIN"),
]
PATTERNS = [(re.compile(p, re.I), c) for p, c in PATTERNS]
TAG = re.compile(r"refusal_code:([a-z_]+)", re.I)
CONTROL_CLASSES = {"unmapped_other_control", "control_other", "law18_other"}


def coerce(value):
    if value is None or value == "":
        return None
    t = str(value).strip()
    if not t:
        return None
    for c in CODES:
        if t == c.lower():
            return c
    if t in CODES:
        return t
    if t.startswith("refusal_code:"):
        return coerce(t.split(":", 1)[1])
    return None


def classify(raw, explicit_code=None, item_class=None):
    code = coerce(explicit_code)
    if code is None and (item_class or "").strip().lower() in CONTROL_CLASSES:
        code = "CONTROL_OTHER"
    reason = (raw or "").strip()
    if code is None and not reason:
        code = "OTHER"
    if code is None:
        m = TAG.search(reason)
        if m:
            code = coerce(m.group(1))
    if code is None:
        for pattern, c in PATTERNS:
            if pattern.search(reason):
                code = c
                break
    code = code or "OTHER"
    return code.lower(), REMEDY[code]


def truthy_first(row, *keys):
    for k in keys:
        v = row.get(k)
        if v:
            return v
    return None


def build_coverage_map(rows):
    n = n_product = n_control = other_product = other_control = 0
    by_code, by_remedy = {}, {}
    for row in rows:
        reason = truthy_first(row, "reason", "status")
        reason = str(reason) if reason else ""
        explicit = row.get("refusal_code") or row.get("code")
        item_class = str(row["item_class"]) if row.get("item_class") else ""
        code, remedy = classify(reason, explicit, item_class)
        cls = truthy_first(row, "item_class", "half")
        is_control = (str(cls).lower() if cls else "") in CONTROL_CLASSES or code == "control_other" or \
            str(row.get("tier") or "").lower() == "control"
        if is_control and code == "other":
            code, remedy = "control_other", "review"
        n += 1
        by_code[code] = by_code.get(code, 0) + 1
        by_remedy[remedy] = by_remedy.get(remedy, 0) + 1
        if is_control:
            n_control += 1
            other_control += code in ("other", "control_other")
        else:
            n_product += 1
            other_product += code == "other"
    other_rate = (by_code.get("other", 0) + by_code.get("control_other", 0)) / n if n else 0.0
    payload = {"n_abstentions": n, "by_code": by_code, "by_remedy": by_remedy,
               "other_rate": round(other_rate, 6),
               "other_product_rate": round(other_product / n_product if n_product else 0.0, 6),
               "other_control_rate": round(other_control / n_control if n_control else 0.0, 6),
               "other_product": other_product, "other_control": other_control}
    text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return {"text": text, "hash": hashlib.sha256(text.encode("utf-8")).hexdigest(),
            "n_product": n_product, "n_control": n_control}


# --- inputs ---------------------------------------------------------------------------

NUMBER_TEXTS = [
    "twenty five", "Twenty-Five", "a hundred and twenty", "two thousand and six", "two million three hundred thousand",
    "an hundred", "nineteen ninety", "thousand million", "5 hundred", "3 dozen", "one and a half", "twice a day",
    "hundred hundred hundred hundred hundred hundred hundred million", "a dozen eggs and twenty-one apples",
    "I paid twenty-five dollars", "about a hundred and ten people", "a cat and one dog",
    "one two three four five six seven eight nine ten", "twice two", "five and a half", "three cats and two dogs",
    "caf\u00e9 \U0001F600 two \u00e9t\u00e9 three", "six\u017f five", "Zero-zero ONE", "and and one",
    "a hundred a thousand an hour", "ninety-nine bottles, forty\u00a0two", "twenty\x1cfive and then some",
]
CURRENCY_TEXTS = [
    "$5", "5 EUR", "\u20ac5 and $3", "ten euros", "5 Dollars", "usd5", "buckets", "sterling silver", "20 pounds",
    "I paid 20 pounds", "5 pounds of flour cost 3", "pounded", "", "\u00a3 and \u00a5", "JPY 300", "Bucks!",
]
ANCHOR_TEXTS = [
    "It cost $3.50. Then 4 more.", "10:30", "COVID-19", "3pm", "10km", "x_5", "1e5", "2024-05-01", "5-10", "#1", ".5",
    "$ 1,200.50", "US$5", "\u20ac30", "-5%", "50 %", "I have 12, and", "Dr. Smith paid 5.", "Really?! 5 more",
    "a 5\nb 6", "twelve (12) invoices", "I paid 5 and then 5 again", "  lead   spaces 7.  ", "",
    "\u0661\u0662 apples and \u0663.\u0664 pears", "\u0130stanbul had 3\u00a0000 cats\x1c and 4 dogs.",
    "\U0001F600 \U0001F600 costs \u00a35 or twenty five pounds", "0.125 2.675 0.135 1,234,567.891",
    "archive contains 12 invoices", "a hundred and ten people came; two left!", "x\u001c5\u001d y",
    "-3 and --4 and 5-", "Price: \u00a5 -12,5.5 ok", "I ran 3.5.6 miles",
]
DENSITY_TEXTS = [
    "the cat sat", "I have 2 cats 3 dogs", "I have 2 cats 3 dogs 4 fish 5 birds 6 ants",
    "I have 5 cats, ok", "my 5 cats and our dog", "my 5 cats our 6 dogs",
    "Yesterday my 3 cats and our 4 dogs ate about $5 more than usual", "overall lastly beforehand 5",
    "Before LAST Sunday", "at  least as well as up  to", "it is 50% done", "\u20ac but nothing",
    "I paid $5 and $7 over budget", "my 2 and our 3 cats ago, more than around 10%",
]
DISPOSITION_TEXTS = [
    "", "   ", "How much did I pay?", "  How much did I pay?  ", "What if?", "Did you pay $5? Yes.",
    "If I had paid $5", "I would not pay", "I did not pay $5", "I didn't pay", "I DIDN'T PAY", "I did   not pay",
    "I can't", "I cannot", "It wasn't cheap", "It isn't cheap", "I do not know", "I never will", "I will not pay",
    "I will pay $5", "I'm going to buy it", "I plan to buy", "I planned to buy", "I intend to", "I intended to",
    "It is scheduled to start", "Will paid $5", "I paid $5", "I'm planning to buy", "He plans to go",
    "I couldn't pay", "He doesn't own a car", "I won't go", "Nothing changed", "the wife paid",
    "I didn\u2019t pay", "I did\tnot pay", "NEVER", "I\u00a0will", "Suppose\u00a0so",
]
CLAUSE_CASES = [
    ("I paid $5; she paid $7", 19), ("I paid $5; she paid $7", 7), ("I paid;she paid $7", 16),
    ("I paid $5, but she paid $7", 7), ("I paid $5, but she paid $7", 24), ("I paid $5 BUT she paid $7", 22),
    ("I paid $5 but\tshe paid $7", 22), ("But I paid $5", 11), ("butter costs $5", 13),
    ("I paid $5; she paid $7; he paid $9", 9), ("I paid $5; she paid $7; he paid $9", -1),
    ("I paid $5; she paid $7; he paid $9", 1000), ("  just one clause  ", 3), ("", 0),
    ("\u00e9t\u00e9 \U0001F600 $5 ;  \u00e9 $6", 5), ("a  but  b but c", 0), ("a\x1cbut\x1cb", 4),
]
REFUSAL_CASES = [
    {"raw": "tenant-scope", "explicit_code": "no_anchors", "item_class": "control_other"},
    {"raw": "anything", "item_class": " Law18_Other "}, {"raw": None}, {"raw": "   "},
    {"raw": "refusal_code:NO_ANCHORS tenant-scope"}, {"raw": "refusal_code:No_Anchors tenant-scope"},
    {"raw": "refusal_code:no_anchors-extra"}, {"raw": "REFUSAL_CODE:algebra_veto"},
    {"raw": "contradiction-veto incomplete coverage"}, {"raw": "incomplete coverage"},
    {"raw": "tenant-scope coverage"}, {"raw": "REFUSE_TO_CERTIFY"}, {"raw": "zone b"}, {"raw": "wrong_unit"},
    {"raw": "wrongunit"}, {"raw": "exact match failed"}, {"raw": "I refuse"}, {"raw": "refused"},
    {"raw": "contradictions"}, {"raw": "contradiction"}, {"raw": "abstained"}, {"raw": "Abstaining"},
    {"raw": "non-derivability"}, {"raw": "unmapped other control"}, {"raw": "coverage_gap"},
    {"raw": "no-scope here"}, {"raw": "Gold_ABSTAIN"}, {"raw": "mismatch answer=5"}, {"raw": "uncovered_window"},
    {"raw": "weird", "explicit_code": "refusal_code: other"}, {"raw": "x", "explicit_code": "bogus"},
]
# Each batch is a list of [record, repeat count], expanded in order.
COVERAGE_BATCHES = [
    [],
    [[{"reason": "coverage: uncovered_entity"}, 1], [{"reason": "weird", "item_class": "control_other"}, 1],
     [{"reason": "weird"}, 1]],
    [[{"reason": "weird", "tier": "Control"}, 1], [{"reason": "", "status": "tenant-scope", "id": 7}, 1],
     [{"reason": "algebra veto", "half": "law18_other"}, 1], [{"reason": "x", "refusal_code": "precision_gate"}, 1],
     [{"reason": "x", "code": "NO_ANCHORS", "source": "s1"}, 1], [{"reason": "abstain", "item_class": "Product"}, 1],
     [{"reason": "\u00e9t\u00e9 other"}, 1]],
    [[{"reason": "a"}, 5], [{"reason": "coverage"}, 3], [{"reason": "weird", "tier": "control"}, 7]],
    [[{"reason": "coverage"}, 19999], [{"reason": "weird"}, 1]],
]

# --- read-side anchor index -----------------------------------------------------
# Unit shapes only as far as the inputs below need them: currency signs and
# words, percent, "kg", and the shape rules for other tokens.

UCUM_FEW = {"kg": "kg", "%": "percent", "percent": "percent", "g": "g"}
CURRENCY_WORD_CODES = {"dollar": "$", "dollars": "$", "buck": "$", "bucks": "$", "usd": "$", "euro": "EUR",
                       "euros": "EUR", "eur": "EUR", "sterling": "GBP", "gbp": "GBP", "yen": "JPY", "jpy": "JPY"}
SIGN_CODES = {"$": "$", "\u20ac": "EUR", "\u00a3": "GBP", "\u00a5": "JPY"}
MORPH_UNIT = re.compile(r"^(?:(milli|micro|kilo|mega|giga|centi|nano)?(meter|metre|gram|liter|litre|second|minute|hour"
                        r"|volt|watt|ampere|ohm|pascal|joule|hertz|lumen|byte|bit|degree)s?|amps?|ohms?|km|cm|mm|nm|kg"
                        r"|mg|ug|µg|ml|ul|µl|kpa|mpa|mhz|khz|ghz|rpm|bpm|mph|kph|ms)$", re.I)
GLUE = set("a about almost an and are around as assistant at be been by code each for from in is nearly note of on or "
           "over per serial system than that the then these this those to total under user was were when while "
           "with".split())
CONTENT = set("about also altitude baseline batch been both boxes budget came cartons code debt each errors fell from "
              "half have headcount humidity into inventory jobs just lane last latency like line load made many more "
              "most much next note only order over pad people pressure pump pumps queue rack rose said serial silo "
              "some speed stock tank temp than that them then they this took units uptime user valves voltage weight "
              "went were what when where which while will with yield".split())


def canonical_unit(surface):
    s = surface.strip()
    if s in SIGN_CODES:
        return SIGN_CODES[s]
    if s.lower() in CURRENCY_WORD_CODES:
        return CURRENCY_WORD_CODES[s.lower()]
    return UCUM_FEW.get(s) or UCUM_FEW.get(s.lower()) or s.lower()


def is_unit_surface(token):
    t = token.strip()
    if not t:
        return False
    if t in ("\u2109", "\u2103", "\u00b0", "%", "\u00a5", "\u00a3", "\u20ac", "$"):
        return True
    low = t.lower().rstrip(".,;:")
    if low in CURRENCY_WORD_CODES or low in UCUM_FEW or t in UCUM_FEW:
        return True
    return bool(MORPH_UNIT.match(low))


def is_unit_shaped_token(token):
    t = token.strip()
    if not t or t.lower() in GLUE:
        return False
    if is_unit_surface(t):
        return True
    if not re.match(r"^[A-Za-zµμ°][A-Za-z0-9µμ°/%]{0,7}$", t) or not re.search(r"[A-Za-zµμ°/%]", t):
        return False
    if len(t) > 4 and not MORPH_UNIT.match(t):
        return False
    return t.lower() not in CONTENT


DATE_OR_TIME = re.compile(r"\b\d{4}-\d{2}-\d{2}\b|\b\d{1,2}:\d{2}\b|\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov"
                          r"|dec)[a-z]*\s+\d{1,2}\b", re.I)
PARTITIVE = re.compile(r"^\s+of\s+(?:the|a|an|our|their|his|her|its|these|those|my|your|us|them|you|me|this|that|some"
                       r"|any|many|few|several|whom|which|who|whose)\b", re.I)
DUMMY = re.compile(r"\b(no|every|any|this|that)\s+$", re.I)
REL = re.compile(r"^\s+(who|that|which|whom)\b", re.I)


def non_magnitude_word(text, raw, start, end):
    r = raw.strip().strip(".,;:!?")
    if not r or not re.match(r"^[A-Za-z][A-Za-z\-]*$", r):
        return False
    if start < 0 or end > len(text) or start >= end:
        return False
    low, after, before = r.lower(), text[end:end + 48], text[max(0, start - 16):start]
    if low == "one" and PARTITIVE.match(after):
        return True
    if low == "one" and DUMMY.search(before):
        return True
    return low in ("one", "ones") and bool(REL.match(after))


def indexed_magnitude(text, raw, start, end, role):
    if (role or "user").lower() not in ("user", "human", "customer"):
        return False
    if not (raw or "").strip() or not (0 <= start < end <= len(text)):
        return False
    if any(m.start() <= start and end <= m.end() for m in DATE_OR_TIME.finditer(text)):
        return False
    return not non_magnitude_word(text, raw.strip(), start, end)


def unit_shape(text, m):
    raw = m["raw"]
    if raw and raw[0] in SIGN_CODES:
        return SIGN_CODES[raw[0]]
    if "%" in raw:
        return "percent"
    prefix = text[max(0, m["anchor_start"] - 2):m["anchor_start"]]
    for sign in ("$", "\u20ac", "\u00a3", "\u00a5"):
        if sign in prefix:
            return SIGN_CODES[sign]
    tok = re.match(r"\s*([^\s,.;:!?]+)", text[m["anchor_end"]:m["anchor_end"] + 24])
    if not tok:
        return None
    token = tok.group(1).rstrip(".,;:)")
    if is_unit_surface(token):
        return canonical_unit(token)
    if not is_unit_shaped_token(token):
        return None
    if token.isalpha() and len(token) >= 4:
        return None
    if len(token) == 1:
        return None
    return canonical_unit(token)


def build_anchor_index(turns, session_id="", session_date=None):
    rows = []
    for t in turns:
        tid = t.get("turn_id") or t.get("id") or ""
        role = t.get("role") or "user"
        text = t.get("content") or t.get("text") or ""
        date = t["session_date"] if "session_date" in t else session_date
        for m in enumerate_anchor_mentions(text):
            a, b = m["anchor_start"], m["anchor_end"]
            if not m["raw"]:
                disp = "unresolved"
            else:
                disp = "indexed" if indexed_magnitude(text, m["raw"], a, b, str(role)) else "excluded-by-policy"
            rows.append({"value": float(m["value"]), "unit_shape": unit_shape(text, m), "source_span": [a, b],
                         "turn_id": str(tid), "role": str(role), "session_date": None if date is None else str(date),
                         "raw_context": text[max(0, a - 60):b + 60], "disposition": disp, "raw": m["raw"],
                         "session_id": session_id})
    return rows


def index_hash(rows):
    canon = sorted(rows, key=lambda r: (r["session_id"] or "", r["turn_id"] or "", r["source_span"][0],
                                        r["source_span"][1], r["raw"] or "", r["disposition"] or ""))
    text = json.dumps(canon, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return canon, hashlib.sha256(text.encode("utf-8")).hexdigest()


# --- witness deficit --------------------------------------------------------------

NW_ALT = "|".join(re.escape(w) for w in sorted(VALUES, key=len, reverse=True))
NWP = r"(?:a|an|" + NW_ALT + r")(?:[\s-]+(?:and|a|an|" + NW_ALT + r")){0,7}"
MONEY_RE = re.compile(r"([\$€£¥])\s?(\d[\d,]*(?:\.\d+)?)")
MONEY_WORD_RE = re.compile(r"\b(" + NWP + r")\s+(dollars?|bucks?|usd|euros?|eur|pounds?|sterling|gbp|yen|jpy)\b", re.I)
QTY_RE = re.compile(r"\b(\d+(?:\.\d+)?|" + NWP + r")\s+(days?|weeks?|months?|years?|hours?|minutes?|times?|jars?"
                    r"|bunches?|items?|pieces?|sessions?|classes?|visits?|miles?|pages?|comments?|followers?)\b", re.I)
DATE_RE = re.compile(r"\b(?:january|february|march|april|may|june|july|august|september|october|november|december)"
                     r"\s+\d{1,2}(?:st|nd|rd|th)?\b|\b\d{1,2}/\d{1,2}(?:/\d{2,4})?\b", re.I)
QTY_UNITS = {"time": "count", "jar": "count", "bunch": "count", "item": "count", "piece": "count",
             "session": "count", "class": "count", "visit": "count", "comment": "count", "follower": "count",
             "page": "pages", "mile": "miles", "day": "days", "week": "weeks", "month": "months", "year": "years",
             "hour": "hours", "minute": "minutes"}


def word_number(tok):
    t = (tok or "").strip().lower()
    try:
        if re.fullmatch(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?", t.replace(",", "")):
            return float(t.replace(",", ""))
    except ValueError:
        pass
    return parse_number_words(t)


def context(src, a, b):
    left = max(src.rfind(".", 0, a), src.rfind("\n", 0, a)) + 1
    dots = [i for i in (src.find(".", b), src.find("\n", b)) if i >= 0]
    right = min(dots) + 1 if dots else len(src)
    return src[left:right].strip()


def witness_scan(text):
    src = text or ""
    out = []

    def add(m, kind, value, unit):
        out.append({"kind": kind, "text": m.group(0), "value": value, "unit": unit,
                    "context": context(src, m.start(), m.end()), "consumed": False})
    for m in MONEY_RE.finditer(src):
        add(m, "money", word_number(m.group(2)), SIGN_CODES[m.group(1)])
    for m in MONEY_WORD_RE.finditer(src):
        cur = canonical_currency(src[max(0, m.start() - 40):m.end() + 20])
        if cur:
            add(m, "money", word_number(m.group(1)), cur)
    for m in QTY_RE.finditer(src):
        w = m.group(2).lower()
        w = "bunch" if w in ("bunches", "bunch") else "class" if w in ("classes", "class") else \
            (w[:-1] if w.endswith("s") else w)
        add(m, "qty", word_number(m.group(1)), QTY_UNITS.get(w))
    for m in DATE_RE.finditer(src):
        add(m, "date", None, None)
    return out


def norm(s):
    return " ".join((s or "").lower().split())


def deficit(text, rows):
    """Consumption when the session has no date anchor (dates never resolve)."""
    wits = witness_scan(text)
    value_pool, date_pool = list(range(len(rows))), list(range(len(rows)))

    def same(w, r):
        a, b = norm(w["context"]), norm(r.get("quote"))
        return bool(a) and bool(b) and (a in b or b in a)
    for w in wits:
        if w["kind"] == "date":
            pool, fits = date_pool, (lambda r: bool((r.get("t_valid") or "")[:10]))
        elif w["value"] is not None:
            pool = value_pool
            fits = (lambda r, w=w: r.get("value_num") is not None and round(r["value_num"], 2) == round(w["value"], 2)
                    and (not w["unit"] or (r.get("unit") or "") == w["unit"]))
        else:
            continue
        for i in pool:
            if fits(rows[i]) and same(w, rows[i]):
                w["consumed"] = True
                pool.remove(i)
                break
    return [w["consumed"] for w in wits]


INDEX_CASES = [
    [[{"turn_id": 9, "role": "user", "content": "I paid $40 for 3 tickets and twelve (12) invoices. Then 5 people came."},
      {"turn_id": 10, "content": "one of our vendors sold one dollar of stock; no one came at 10:30 on March 5, 5 March."},
      {"turn_id": 10, "role": "assistant", "content": "That is \u20ac20 or 12% of 7 kg."},
      {"id": "t3", "role": "HUMAN", "session_date": None, "content": "I want ones that cost 5 kg. and the one who paid"
                                                                       " \u00a3 30, or one of five."}],
     "s-golden", "2024-05-01"],
    [[{"turn_id": 1, "content": "caf\u00e9 \U0001F600 costs 4 g and -3 x, 2024-03-15 or 7"}], "", None],
    [[], "s", None],
]

DEFICIT_CASES = [
    ["I paid $1,200 for it. Then 2 bunches and 3 classes. On March 3rd I paid twenty dollars.\n1,000 miles later.",
     [{"value_num": 1200, "unit": "$", "quote": "I paid $1,200 for it."},
      {"value_num": 2, "unit": "count", "quote": "then 2 bunches and 3 CLASSES"},
      {"value_num": 20, "unit": "$", "t_valid": "2023-03-03", "quote": "On March 3rd I paid twenty dollars."},
      {"value_num": 0, "unit": "miles", "quote": "1,000 miles later."}]],
    ["I paid $7.50 for 3 jars. I paid $5 and $5 again.",
     [{"value_num": 3, "unit": "count", "quote": "I paid $7.50 for 3 jars."},
      {"value_num": 5.004, "unit": "$", "quote": "I paid $5 and $5 again."},
      {"value_num": 7.5, "unit": "USD", "quote": "I paid $7.50 for 3 jars."}]],
    ["I stayed a week and paid five pounds on 4/5.", [{"t_valid": "2024-04-05", "quote": "I stayed a week"}]],
]


def expand(batch):
    return [dict(record) for record, count in batch for _ in range(count)]


def main():
    doc = {
        "parse_number_words": [[t, parse_number_words(t)] for t in NUMBER_TEXTS],
        "iter_number_words": [[t, [list(s) for s in iter_number_words(t)]] for t in NUMBER_TEXTS],
        "canonical_currency": [[t, canonical_currency(t)] for t in CURRENCY_TEXTS],
        "anchors": [[t, enumerate_anchor_mentions(t)] for t in ANCHOR_TEXTS],
        "density": [[t, information_density(t)] for t in DENSITY_TEXTS],
        "claim_disposition": [[t, claim_disposition(t)] for t in DISPOSITION_TEXTS],
        "anchor_clause": [[s, a, anchor_clause(s, a, a + 1)] for s, a in CLAUSE_CASES],
        "classify_refusal_reason": [[c, list(classify(c.get("raw"), c.get("explicit_code"), c.get("item_class")))]
                                    for c in REFUSAL_CASES],
        "coverage_map": [[b, build_coverage_map(expand(b))] for b in COVERAGE_BATCHES],
        "anchor_index": [[c, index_hash(build_anchor_index(*c))[0], index_hash(build_anchor_index(*c))[1]]
                         for c in INDEX_CASES],
        "witness_scan": [[t, witness_scan(t)] for t, _ in DEFICIT_CASES],
        "deficit": [[t, rows, deficit(t, rows)] for t, rows in DEFICIT_CASES],
    }
    print(json.dumps(doc, sort_keys=True, ensure_ascii=True, indent=1))


if __name__ == "__main__":
    main()
