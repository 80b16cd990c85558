#!/usr/bin/env python3
"""Cue patterns and phrase forms of question routing, as the standard
library's `re` reads them: the oracle for the C++ translations.

Usage: state_cues_oracle.py < QUESTIONS

QUESTIONS is a JSON array of texts. Prints a JSON array with one object per
text: {"key_bearing_text", "key_phrase", "supported_interrogative",
"cue_current", "as_of" (group 1 of the first as-of match, or null),
"cue_history", "cue_aggregation", "delete_cue"}. cue_history is the history
pattern alone (without the whole-history question classes).
"""
import json
import re
import sys
import unicodedata

I = re.IGNORECASE
CURRENT = re.compile(r"\b(?:current(?:ly)?|latest|most recent|right now|now)\b", I)
AS_OF = re.compile(r"\b(?:as of|on)\s+(\d{4}-\d{2}-\d{2}(?:[T ][0-9:.+-]+Z?)?)\b", I)
HISTORY = re.compile(r"\b(?:history|historical|over time|all (?:the )?(?:values|changes|states)|each change|every change)\b", I)
AGGREGATION = re.compile(r"\b(?:how many (?:times|changes|values|states)|how often|count (?:the )?(?:changes|values|states))\b", I)
QUESTION = re.compile(r"^\s*(?:what|which|where|when|how|list|show|give|tell|trace|walk)\b", I)
DELETE_CUE = re.compile(r"\b(?:no longer|not anymore|remove|delete|forget|cancel|clear|retract|do not|don't|stop (?:using|remembering|tracking))\b", I)
CHRONOLOGICAL = re.compile(r"\b(?:in\s+)?chronological(?:ly)?(?:\s+order)?\b|\b(?:in what order|what order|order in which)\b", I)
CAMEL = re.compile(r"(?<=[a-z0-9])(?=[A-Z])")


def key_phrase(value):
    text = unicodedata.normalize("NFKC", value)
    text = CAMEL.sub(" ", text)
    text = text.replace("_", " ").replace("-", " ")
    text = re.sub(r"[^\w\s]", " ", text)
    return re.sub(r"\s+", " ", text.casefold()).strip()


def key_bearing_text(question):
    text = question
    for pattern in (AS_OF, CURRENT, HISTORY, AGGREGATION, CHRONOLOGICAL):
        text = pattern.sub(" ", text)
    return text


def cues(question):
    as_of = AS_OF.search(question)
    return {
        "key_bearing_text": key_bearing_text(question),
        "key_phrase": key_phrase(question),
        "supported_interrogative": bool(QUESTION.search(question)),
        "cue_current": bool(CURRENT.search(question)),
        "as_of": as_of.group(1) if as_of else None,
        "cue_history": bool(HISTORY.search(question)),
        "cue_aggregation": bool(AGGREGATION.search(question)),
        "delete_cue": bool(DELETE_CUE.search(question)),
    }


def main():
    print(json.dumps([cues(q) for q in json.load(sys.stdin)], ensure_ascii=False))


if __name__ == "__main__":
    main()
