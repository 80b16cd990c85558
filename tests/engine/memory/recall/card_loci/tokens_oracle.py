"""Independent tokens of card-and-loci ranking for generated texts.

Prints one JSON list of {"value", "tokens"}: texts drawn (with a fixed seed)
from pieces that exercise NFKC composition across white space, case folding,
joiners, underscores, typographic apostrophes, other scripts' digits and
white space beyond ASCII, with the tokens Python's own Unicode support gives.
"""
import json
import random
import re
import sys
import unicodedata

TOKEN = re.compile(r"[^\W_]+(?:['-][^\W_]+)*")
STOPWORDS = set(
    "a about after all also am an and are as at be because been before between both but by can could did do "
    "does for from had has have he her hers him his how i in into is it its me my of on or our ours she should "
    "that the their theirs them then there they this to us was we were what when where which who why with "
    "would you your yours".split())
PIECES = list("abcXYZ09 _-'\t\n\x1c") + [
    "é", "e\u0301", " \u0301", "ß", "Ⅻ", "½", "ﬁ", "İ", "Σ", "ς", "\u00a0", "\u3000", "’", "٣", "ǅ", "ᾼ",
    "\u0345", "x\u0308", "Å", "A\u030a", "한", "ᄀ\u1161", "ﾊﾞ", "Don't", "e-mail", "the", "It"]


def tokens(value):
    text = re.sub(r"\s+", " ", unicodedata.normalize("NFKC", value).casefold()).strip()
    return [m for m in TOKEN.findall(text) if len(m) >= 2 and m not in STOPWORDS]


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    rng = random.Random(20241218)
    out = []
    for _ in range(count):
        value = "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 30)))
        out.append({"value": value, "tokens": tokens(value)})
    json.dump(out, sys.stdout, ensure_ascii=False)


main()
