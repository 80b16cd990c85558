#!/bin/sh
# Instructions per write-gate item and per nearest-fact scan as the stored
# facts grow (BM_GateOnFactTexts under callgrind, only its measured windows
# instrumented), and each figure over that of 1,000 stored facts. Exits 1
# when an item at the most facts costs more than 1.5 times one at 1,000.
# The fact texts are words of a dictionary (WORDS, Debian's wamerican by
# default); without one the run is skipped.
# Usage: bench/gate_instructions.sh [path/to/bench_write_gate]
set -eu
bin=${1:-build/bench/bench_write_gate}
words=${WORDS:-/usr/share/dict/words}
if [ ! -r "$words" ]; then
  echo "skipped: no word list at $words (install wamerican: tools/install-deps.sh; or set WORDS=PATH)"
  exit 0
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/cg.%p" \
  "$bin" --words="$words" --benchmark_filter=BM_GateOnFactTexts >"$out/log" 2>&1 || { cat "$out/log"; exit 1; }
grep -E 'BM_GateOnFactTexts' "$out/log" || true
python3 - "$out" <<'PY'
import pathlib, re, sys
GOAL = 1.5
figures = {}
for path in sorted(pathlib.Path(sys.argv[1]).glob("cg.*")):
    text = path.read_text(errors="replace")
    name = re.search(r"^desc: Trigger: Client Request: (\S+)", text, re.M)
    total = re.search(r"^totals: (\d+)", text, re.M)
    if not name or not total:
        continue
    kind, facts, count = re.fullmatch(r"(items|scans)_(\d+)_x(\d+)", name.group(1)).groups()
    figures[(kind, int(facts))] = int(total.group(1)) / int(count)
for kind in ("items", "scans"):
    base = figures.get((kind, 1000))
    for (k, facts), per in sorted(figures.items()):
        if k == kind:
            ratio = f"  x{per / base:.2f} of 1k" if base else ""
            print(f"{kind} at {facts:>6} facts: {per / 1e6:8.3f} M instructions each{ratio}")
items = sorted((facts, per) for (k, facts), per in figures.items() if k == "items")
if len(items) < 2 or items[0][0] != 1000:
    sys.exit("no figures for items at 1,000 facts and beyond")
ratio = items[-1][1] / items[0][1]
verdict = "within" if ratio <= GOAL else "past"
print(f"items 1k -> {items[-1][0] // 1000}k facts: x{ratio:.2f} ({verdict} the goal of x{GOAL})")
sys.exit(0 if ratio <= GOAL else 1)
PY
