#!/bin/sh
# Instructions per write-gate item and per nearest-fact scan as the stored
# facts grow (BM_GateOnFactTexts under callgrind, only its measured windows
# instrumented), and each figure over that of 1,000 stored facts.
# Usage: bench/gate_instructions.sh [path/to/bench_write_gate]
set -eu
bin=${1:-build/bench/bench_write_gate}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/cg.%p" \
  "$bin" --benchmark_filter=BM_GateOnFactTexts >"$out/log" 2>&1 || { cat "$out/log"; exit 1; }
python3 - "$out" <<'PY'
import pathlib, re, sys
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
PY
