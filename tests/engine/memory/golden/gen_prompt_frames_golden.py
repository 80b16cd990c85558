#!/usr/bin/env python3
"""Writes prompt_frames_golden.json: the complete answer prompt in both
frames for fixed questions and contexts, built here independently of the
engine from the fixed note and frame texts."""
import json
import pathlib

PREFERENCE_NOTE = ("NOTE: The user has stated personal preferences in the CONTEXT below. "
                   "Your recommendation MUST explicitly respect and mention the user's "
                   "stated preferences.\n\n")
RECENCY_NOTE = ("NOTE: The question asks about the CURRENT / MOST RECENT state. Later "
                "statements supersede earlier ones \u2014 answer from the LATEST relevant "
                "statement in the CONTEXT below.\n\n")
EXTRACT_FIRST = (
    "Answer the QUESTION using ONLY the CONTEXT below, which is the user's own recorded history. "
    "Respond in exactly two labelled lines:\n"
    "EVIDENCE: quote verbatim the line(s) from the CONTEXT that answer the QUESTION; if none exist, "
    "write NONE.\n"
    "ANSWER: a concise answer taken only from that EVIDENCE. If EVIDENCE is NONE, ANSWER is exactly: "
    "I don't know. Never use outside or training-data knowledge; never invent facts.\n"
    "\n"
    "CONTEXT:\n")
PLAIN = ("Answer the question using only the conversation context. Be concise. If the context "
         "does not support an answer, answer exactly: I don't know.\n\n")


def prompt(question, context, notes, extract_first):
    rendered = "".join(notes) + context
    if extract_first:
        return EXTRACT_FIRST + rendered + "\n\nQUESTION: " + question + "\n"
    return PLAIN + rendered + "\n\nQuestion: " + question + "\nAnswer:"


CASES = [
    (" Can you suggest a movie? What is my current favourite genre? ",
     "[memory]\n- likes noir films\n", [PREFERENCE_NOTE, RECENCY_NOTE]),
    ("Where do I live?", "", []),
]

out = []
for question, context, notes in CASES:
    for extract_first in (False, True):
        out.append({"question": question, "context": context, "extract_first": extract_first,
                    "prompt": prompt(question, context, notes, extract_first)})
path = pathlib.Path(__file__).with_name("prompt_frames_golden.json")
path.write_text(json.dumps(out, indent=2, ensure_ascii=True) + "\n", encoding="utf-8")
