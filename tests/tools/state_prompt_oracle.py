#!/usr/bin/env python3
"""Independent writer of the structured-state extraction prompt.

Reads {"cases": [{"raw_dialogue", "namespace", "allowed_keys"}]} on standard
input, where each allowed key holds at least entity, predicate, value_type,
description and aliases (any further member, such as a parser rule, must
never reach the model and is dropped), and prints {"prompts": [...]}: the
prompt each case must give, byte for byte. Standard library only.
"""
import json
import sys

INSTRUCTIONS = (
    'Extract only explicit user state assertions, reaffirmations, or changes from RAW_USER_TURN. '
    'Return one strict JSON object and no markdown. Schema: {"events":[{"entity":"stable noun phrase",'
    '"predicate":"stable field","operation":"set|delete","value":"scalar for set",'
    '"source_value":"exact scalar substring for set","valid_from":"ISO-8601 date/time or empty to '
    'inherit session time","source_quote":"unique exact contiguous substring of RAW_USER_TURN",'
    '"confidence":0.0}]}.\n'
    "entity and predicate must be the schema's canonical identifiers, not aliases. source_quote must "
    "occur exactly once in RAW_USER_TURN; code will derive its character offsets. source_value must be "
    "an exact substring of source_quote. An independent producer parser may derive a stored value "
    "later; its rules are not exposed here, so do not normalize. Do not infer, summarize, merge, or "
    "output assistant proposals, questions, preferences not asserted by the user, or facts lacking an "
    'exact source span. Use operation "delete" only for an explicit retraction; omit value/source_value '
    "for delete. Maximum 256 events. Namespace is fixed by the product and must not be emitted: "
)

VIEW = ("entity", "predicate", "value_type", "description", "aliases")


def prompt(case):
    keys = [{name: key[name] for name in VIEW} for key in case["allowed_keys"]]
    schema = json.dumps(keys, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    return (
        INSTRUCTIONS
        + repr(case["namespace"])
        + ". Emit only an entity/predicate pair from this producer schema: "
        + schema
        + ".\nRAW_USER_TURN:\n"
        + case["raw_dialogue"]
    )


def main():
    cases = json.load(sys.stdin)["cases"]
    json.dump({"prompts": [prompt(case) for case in cases]}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
