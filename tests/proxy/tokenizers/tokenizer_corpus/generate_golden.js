#!/usr/bin/env node
// Builds the tokenizer test corpus and its expected token counts with the npm
// js-tiktoken package, writing golden.json beside this script.
//
//   node tests/proxy/tokenizers/tokenizer_corpus/generate_golden.js [deps-dir [output]]
//
// deps-dir defaults to <repo>/.deps (js-tiktoken and base64-js installed by
// tools/install-deps.sh). With an output path (the test that compares the
// committed file with a fresh one), the file goes there and the comparison
// with the unmodified patterns, which only feeds the note on stderr, is
// skipped: it would double the run time. The corpus is deterministic: the
// random strings come from a fixed-seed generator.
//
// js-tiktoken runs the encodings' patterns on JavaScript's regex engine, whose
// \s also matches U+FEFF and misses U+0085. The reference tokenizer's \s is
// the Unicode White_Space property, so the patterns are rewritten with an
// explicit White_Space class before they are handed to js-tiktoken. Strings
// whose counts differ from the unmodified patterns are listed on stderr.
"use strict";
const fs = require("fs");
const path = require("path");

const repo = path.resolve(__dirname, "../../../..");
const deps = path.resolve(process.argv[2] || path.join(repo, ".deps"));
const output = process.argv[3] ? path.resolve(process.argv[3]) : path.join(__dirname, "golden.json");
const compareWithPlain = !process.argv[3];
const tiktoken = require(path.join(deps, "js-tiktoken/dist/lite.cjs"));
const ranksOf = (name) => require(path.join(deps, `js-tiktoken/dist/ranks/${name}.cjs`));

const WS = "\\t-\\r \\x85\\xA0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";
function whiteSpacePattern(pat) {
  return pat.split("[^\\s").join("[^" + WS).split("\\S").join("[^" + WS + "]").split("\\s").join("[" + WS + "]");
}

function fnv1a(ids) {
  let h = 0x811c9dc5;
  const text = ids.join(",");
  for (let i = 0; i < text.length; ++i) { h ^= text.charCodeAt(i); h = Math.imul(h, 0x01000193) >>> 0; }
  return h.toString(16).padStart(8, "0");
}

// ---------------------------------------------------------------- counting thread
// Counting is the slow part (long runs of one character take seconds), so it
// runs on worker threads: each builds one encoding and counts its share of
// the strings; the main thread puts the file together in corpus order, so
// the output does not depend on the split.
const { Worker, isMainThread, parentPort, workerData } = require("worker_threads");
if (!isMainThread) {
  const { name, texts, withPlain } = workerData;
  const ranks = ranksOf(name);
  const patched = Object.assign({}, ranks, { pat_str: whiteSpacePattern(ranks.pat_str) });
  const exact = new tiktoken.Tiktoken(patched);
  const plain = withPlain ? new tiktoken.Tiktoken(ranks) : null;
  parentPort.postMessage(texts.map((text) => {
    const ids = exact.encode(text, [], []);
    const result = { count: ids.length, fnv: fnv1a(ids), differs: false };
    if (plain) {
      const other = plain.encode(text, [], []);
      result.differs = other.length !== ids.length || fnv1a(other) !== result.fnv;
    }
    return result;
  }));
  return;
}

// ---------------------------------------------------------------- corpus
const corpus = [];  // {id, bytes: Buffer}
const addText = (id, text) => corpus.push({ id, bytes: Buffer.from(text, "utf8") });
const addBytes = (id, bytes) => corpus.push({ id, bytes: Buffer.from(bytes) });

const code = {
  python: `import os
from dataclasses import dataclass, field


@dataclass
class Session:
    session_id: str
    turn_id: int = 0
    tags: list[str] = field(default_factory=list)

    def bump(self) -> int:
        """Advance the turn counter and return it."""
        self.turn_id += 1
        return self.turn_id


def load(path: str) -> dict:
    with open(path, "r", encoding="utf-8") as fh:
        data = fh.read()
    if not data.strip():
        raise ValueError(f"empty file: {path!r}")
    return {k: v for k, v in (line.split("=", 1) for line in data.splitlines() if "=" in line)}
`,
  javascript: `'use strict';
const express = require('express');
const app = express();

app.get('/api/items/:id', async (req, res) => {
  const id = Number.parseInt(req.params.id, 10);
  if (Number.isNaN(id)) return res.status(400).json({ error: "bad id" });
  const item = await db.items.findOne({ where: { id } });
  res.json(item ?? {});
});

export default function debounce(fn, ms = 250) {
  let t;
  return (...args) => { clearTimeout(t); t = setTimeout(() => fn(...args), ms); };
}
`,
  typescript: `interface Point { x: number; y: number }
type Shape = { kind: "circle"; r: number } | { kind: "rect"; w: number; h: number };

export function area(s: Shape): number {
  switch (s.kind) {
    case "circle": return Math.PI * s.r ** 2;
    case "rect":   return s.w * s.h;
  }
}

const cache = new Map<string, Promise<Response>>();
export async function fetchOnce(url: string): Promise<Response> {
  if (!cache.has(url)) cache.set(url, fetch(url));
  return cache.get(url)!;
}
`,
  c: `#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct node { int value; struct node *next; } node_t;

static node_t *push(node_t *head, int value) {
\tnode_t *n = malloc(sizeof *n);
\tif (!n) { perror("malloc"); exit(EXIT_FAILURE); }
\tn->value = value;
\tn->next = head;
\treturn n;
}

int main(int argc, char **argv) {
\tnode_t *list = NULL;
\tfor (int i = 1; i < argc; ++i) list = push(list, atoi(argv[i]));
\tfor (node_t *p = list; p; p = p->next) printf("%d\\n", p->value);
\treturn 0;
}
`,
  cpp: `#include <algorithm>
#include <vector>
#include <string_view>

namespace util {
template <class T>
[[nodiscard]] constexpr auto clamp_all(std::vector<T> v, T lo, T hi) -> std::vector<T> {
    std::ranges::transform(v, v.begin(), [&](const T& x) { return std::clamp(x, lo, hi); });
    return v;
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}
}  // namespace util
`,
  rust: `use std::collections::HashMap;

#[derive(Debug, Clone, PartialEq)]
pub enum Token<'a> { Word(&'a str), Number(i64), Punct(char) }

pub fn tokenize(input: &str) -> Vec<Token<'_>> {
    let mut out = Vec::new();
    for part in input.split_whitespace() {
        match part.parse::<i64>() {
            Ok(n) => out.push(Token::Number(n)),
            Err(_) if part.len() == 1 => out.push(Token::Punct(part.chars().next().unwrap())),
            Err(_) => out.push(Token::Word(part)),
        }
    }
    out
}

fn main() -> Result<(), Box<dyn std::error::Error>> {
    let mut counts: HashMap<String, usize> = HashMap::new();
    *counts.entry("x".to_owned()).or_insert(0) += 1;
    println!("{:?}", counts);
    Ok(())
}
`,
  go: `package main

import (
\t"encoding/json"
\t"fmt"
\t"net/http"
)

type Reply struct {
\tStatus string \`json:"status"\`
\tCount  int    \`json:"count,omitempty"\`
}

func handler(w http.ResponseWriter, r *http.Request) {
\tw.Header().Set("Content-Type", "application/json")
\tif err := json.NewEncoder(w).Encode(Reply{Status: "ok", Count: 3}); err != nil {
\t\thttp.Error(w, err.Error(), http.StatusInternalServerError)
\t}
}

func main() { http.HandleFunc("/", handler); fmt.Println(http.ListenAndServe(":8080", nil)) }
`,
  java: `package com.example.demo;

import java.util.List;
import java.util.stream.Collectors;

public final class Greeter {
    private static final String PREFIX = "Hello, ";

    public static List<String> greetAll(List<String> names) {
        return names.stream()
                .filter(n -> n != null && !n.isBlank())
                .map(n -> PREFIX + n.trim() + "!")
                .collect(Collectors.toList());
    }

    @Override
    public String toString() { return "Greeter{}"; }
}
`,
  ruby: `# frozen_string_literal: true
module Billing
  class Invoice
    attr_reader :lines

    def initialize(lines = [])
      @lines = lines
    end

    def total
      lines.sum { |l| l[:qty] * l[:price] }.round(2)
    end

    def to_s = "#<Invoice total=#{total}>"
  end
end

puts Billing::Invoice.new([{ qty: 2, price: 9.99 }]).total
`,
  php: `<?php
declare(strict_types=1);

namespace App\\Http\\Controllers;

final class UserController extends Controller
{
    public function show(int $id): JsonResponse
    {
        $user = User::query()->where('id', '=', $id)->firstOrFail();
        return response()->json(['name' => $user->name, "email" => $user->email]);
    }
}
`,
  bash: `#!/usr/bin/env bash
set -euo pipefail
ROOT="$(cd "$(dirname "\${BASH_SOURCE[0]}")/.." && pwd)"
for f in "$ROOT"/src/**/*.cpp; do
  [[ -f "$f" ]] || continue
  echo "checking $f" >&2
  grep -q 'TODO' "$f" && printf '%s\\n' "$f"
done | sort -u > /tmp/todo.txt
exit \${PIPESTATUS[0]}
`,
  sql: `CREATE TABLE IF NOT EXISTS telemetry (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  turn_id INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
SELECT session_id, COUNT(*) AS n, SUM(actual_input_tokens) FROM telemetry
 WHERE created_at >= '2024-01-01' GROUP BY 1 HAVING n > 10 ORDER BY n DESC LIMIT 20;
`,
  haskell: `module Main where

import qualified Data.Map.Strict as M

wordFreq :: String -> M.Map String Int
wordFreq = foldr (\\w -> M.insertWith (+) w 1) M.empty . words

main :: IO ()
main = interact $ unlines . map (\\(w, n) -> w ++ ": " ++ show n) . M.toList . wordFreq
`,
  html: `<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Dashboard &amp; stats</title>
<style>body { font: 14px/1.4 system-ui, sans-serif; } .x::before { content: "\\2014"; }</style>
</head>
<body>
  <div id="app" class="container" data-count="42"><!-- comment --></div>
  <script>document.querySelector('#app').textContent = \`Loaded \${Date.now()}\`;</script>
</body>
</html>
`,
  json: `{"model":"gpt-4o","messages":[{"role":"system","content":"You are helpful."},{"role":"user","content":"Write a haiku about Rust's borrow checker."}],"stream":true,"temperature":0.2,"max_tokens":512,"tools":[{"type":"function","function":{"name":"edit_existing_file","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}]}`,
  yaml: `version: 2.1
jobs:
  build:
    docker:
      - image: cimg/node:20.11
    steps:
      - checkout
      - run: npm ci && npm test -- --coverage
      - store_artifacts: { path: coverage }
workflows:
  main: { jobs: [build] }
`,
  markdown: `# Quillmere notes

* **Bold** and _italic_ text, \`inline code\`, and a [link](https://example.com/a/b?c=d#e).
* Don't forget: it's 2024 -- we've shipped v1.2.3!

| col | value |
|-----|------:|
| a   |  1.50 |

\`\`\`diff
- old line
+ new line
\`\`\`
`,
  lisp: `(defun fib (n)
  "Return the N-th Fibonacci number."
  (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))

(mapcar #'fib '(1 2 3 4 5 10 20))
`,
  csharp: `using System;
using System.Linq;

namespace Demo {
    public record Person(string Name, int Age);
    public static class Program {
        public static void Main(string[] args) {
            var people = new[] { new Person("Ada", 36), new Person("Linus", 54) };
            foreach (var p in people.Where(p => p.Age > 40).OrderBy(p => p.Name))
                Console.WriteLine($"{p.Name} is {p.Age}");
        }
    }
}
`,
};
for (const [lang, text] of Object.entries(code)) {
  addText(`code/${lang}`, text);
  addText(`code/${lang}/crlf`, text.replace(/\n/g, "\r\n"));
  addText(`code/${lang}/tabs`, text.replace(/    /g, "\t"));
}

const samples = {
  "prose/english": "The quick brown fox jumps over the lazy dog. I'm sure you'll agree it's what we'd expect; THEY'LL SAY IT'S FINE, DON'T THEY?",
  "prose/contractions": "'s 't 're 've 'm 'll 'd 'S 'T 'RE 'VE 'M 'LL 'D 'Re 'rE x's y'T z'LL 'sword 'tis 'ſ 'ſtop don'ſ",
  "prose/camel": "parseHTTPResponse getURLForID XMLHttpRequest iOSDevice McDonald'S O'Neill ABCdef aBC ÀÉÎõü ǅungla ǈj",
  "cjk/chinese": "我们今天在北京开会，讨论了人工智能的发展方向。这个项目非常重要！",
  "cjk/japanese": "日本語のテキストです。カタカナとひらがな、そして漢字が混ざっています。東京タワーは３３３メートル。",
  "cjk/korean": "안녕하세요, 세계! 한국어 문장은 띄어쓰기를 사용합니다. 오늘은 2024년 5월 1일입니다.",
  "cjk/mixed": "def 函数(参数): return f\"结果：{参数}\"  # コメント 한국어",
  "emoji/basic": "Great job! 🎉🎉🎉 👍🏽 ❤️ 🇯🇵🇺🇸 👨‍👩‍👧‍👦 ☕️ 1️⃣ #️⃣ 🏳️‍🌈",
  "emoji/dense": "😀😃😄😁😆😅🤣😂🙂🙃😉😊😇🥰😍🤩😘😗☺😚😙🥲😋😛😜🤪😝🤑🤗🤭🤫🤔",
  "scripts/arabic": "مرحبا بالعالم! هذه جملة عربية مع أرقام ١٢٣٤٥ وتشكيل: بِسْمِ اللَّهِ",
  "scripts/hebrew": "שלום עולם! זהו משפט בעברית עם ניקוד: בְּרֵאשִׁית",
  "scripts/devanagari": "नमस्ते दुनिया! यह हिन्दी का वाक्य है। संख्याएँ: १२३४",
  "scripts/thai": "สวัสดีชาวโลก ภาษาไทยไม่มีการเว้นวรรคระหว่างคำ ๑๒๓",
  "scripts/cyrillic": "Привет, мир! Съешь же ещё этих мягких французских булок, да выпей чаю.",
  "scripts/greek": "Γειά σου Κόσμε! Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. ΑΒΓ αβγ",
  "marks/combining": "e\u0301 a\u0308 n\u0303 Z\u0351\u0352\u0357a\u0346\u0310l\u035Bg\u0340o \u0301\u0301x \u0301X \u20DD\u20DDA \u0301 \u0301",
  "marks/alone": "\u0301",
  "marks/prefix": "(\u0301abc) [\u0300X] .\u0308Y",
  "numbers/digits": "1234567890 12 345 6789 3.14159 1e10 0x1F 1_000_000 ١٢٣٤٥٦٧ ⅠⅡⅢⅣ ½¼¾ ²³ 𝟘𝟙𝟚",
  "numbers/long": "31415926535897932384626433832795028841971693993751058209749445923078164062862089986280348253421170679",
  "ws/spaces": "a" + " ".repeat(40) + "b" + " ".repeat(3) + "\n" + " ".repeat(7) + "c   ",
  "ws/only-spaces": " ".repeat(1000),
  "ws/only-newlines": "\n".repeat(300),
  "ws/mixed": " \t \n \r\n\t\t\n  \n\n\n   \t  x  \t\n",
  "ws/unicode": "a\u00A0b\u3000c\u2028d\u2029e\u202Ff\u205Fg\u1680h\u2000\u2001\u2002i\u0085j\uFEFFk\u180El\u200Bm",
  "ws/unicode-runs": "x\u3000\u3000\u3000y \u00A0 z\u0085\u0085\n\u0085w",
  "ws/trailing": "word   ",
  "ws/indent": "\n".repeat(2) + "        return x\n" + "\t".repeat(6) + "}\n",
  "special/endoftext": "Before <|endoftext|> after",
  "special/all": "<|endoftext|><|fim_prefix|><|fim_middle|><|fim_suffix|><|endofprompt|>",
  "special/partial": "<|endoftext| <|endof |> <||> <|im_start|>user<|im_end|>",
  "punct/slashes": "// comment\n/// doc\n//\n/\n/ /\n\\\\ \\n a/b/c http://x.y/z?q=1&r=2 ../../etc",
  "punct/ops": "a+=b;c-->d;e<=>f;g||h&&i;j??k;l?.m;n::o;p->q;r=>s;t**u;v...w;x!==y;",
  "punct/quotes": "\"double\" 'single' `back` «guillemets» „low“ ‘curly’ “curly”",
  "misc/url": "https://user:pass@example.com:8080/path/to/file.html?query=string&x=1#fragment",
  "misc/base64": "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
  "misc/hex": "0xdeadbeef 0XCAFEBABE sha256:49a4e05dea02c8fafbd50cc4725c4aab8f39386c0afedef118e0dfebc2fe523a",
  "misc/empty-ish": "a",
  "misc/single-space": " ",
  "misc/apostrophe": "'",
  "misc/crlf-only": "\r\n\r\n\r",
  "misc/cr-only": "line1\rline2\r\rline3",
  "misc/math": "∀x∈ℝ: x²≥0 ∑ᵢ₌₁ⁿ i = n(n+1)/2 ≈ ∞ ≠ ∅",
  "misc/box": "┌──┬──┐\n│ab│cd│\n└──┴──┘",
  "misc/astral": "𝕳𝖊𝖑𝖑𝖔 𝐀𝐁𝐂 𐍈 𓀀 𠀀𠀁 🀄",
  "misc/private-use": "\uE000\uF8FF x \u{F0000}",
  "misc/noncharacters": "\uFFFE\uFFFF \uFFFD",
  "misc/controls": "\u0000\u0001\u0007\u001b[31mred\u001b[0m\u007f",
};
for (const [id, text] of Object.entries(samples)) addText(id, text);

// Long inputs: a long run of one character exercises the merge of long pieces.
addText("long/aaaa", "a".repeat(5000));
addText("long/equals", "=".repeat(3000) + "\n" + "-".repeat(3000));
addText("long/spaces-word", " ".repeat(2000) + "word");
addText("long/digits", "9".repeat(999));
addText("long/cjk", "字".repeat(1500));
addText("long/emoji", "🙂".repeat(800));
addText("long/base64", Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 7919) % 256)).toString("base64"));
addText("long/code", Object.values(code).join("\n").repeat(3));

// Invalid UTF-8 (read as U+FFFD per maximal invalid subsequence).
const invalid = {
  "invalid/lone-continuation": [0x61, 0x80, 0x62],
  "invalid/truncated-2": [0x61, 0xC3],
  "invalid/truncated-3": [0xE2, 0x82, 0x61],
  "invalid/truncated-4": [0xF0, 0x9F, 0x98, 0x20, 0x41],
  "invalid/overlong": [0xC0, 0xAF, 0xE0, 0x80, 0xAF, 0x20, 0x61],
  "invalid/surrogate": [0xED, 0xA0, 0x80, 0xED, 0xB0, 0x80, 0x61],
  "invalid/too-large": [0xF4, 0x90, 0x80, 0x80, 0xF5, 0x80, 0x62],
  "invalid/ff": [0xFF, 0xFE, 0x48, 0x69],
  "invalid/in-word": Array.from(Buffer.from("hel")).concat([0xE9]).concat(Array.from(Buffer.from("lo world"))),
  "invalid/latin1": Array.from(Buffer.from("caf", "latin1")).concat([0xE9, 0x20, 0xFC, 0x62, 0x65, 0x72]),
  "invalid/mixed": Array.from(Buffer.from("ok ")).concat([0xF0, 0x28, 0x8C, 0xBC, 0x20, 0xE2, 0x28, 0xA1]).concat(Array.from(Buffer.from(" 日本"))),
  "invalid/spaces": [0x20, 0x20, 0x80, 0x20, 0x20, 0x0A, 0xC1],
};
for (const [id, bytes] of Object.entries(invalid)) addBytes(id, bytes);

// Random strings from a pool of characters that stress the pre-tokenisers.
let seed = 0x2545F491;
const rand = () => { seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0; return seed / 4294967296; };
const pick = (arr) => arr[Math.floor(rand() * arr.length)];
const atoms = [
  "a", "b", "Z", "Q", "x", "ab", "The", "HTTP", "camelCase", "snake_case", "ß", "é", "É", "ǅ", "ʰ", "ー", "中", "文", "あ", "한",
  "1", "7", "42", "123", "4567", "٣", "Ⅻ", "½", "²",
  " ", " ", " ", "  ", "    ", "\t", "\n", "\n", "\r\n", "\r", "\u00A0", "\u3000", "\u2028", "\u0085", "\u000B", "\u000C",
  "'", "'", "'s", "'t", "'re", "'ve", "'m", "'ll", "'d", "'S", "'LL", "'ſ", "ſ",
  ".", ",", ";", "(", ")", "{", "}", "[", "]", "/", "//", "\\", "-", "_", "=", "==", "!", "?", "#", "$", "%", "&", "*", "+", "<", ">", "|", "~", "`", "\"", "@", "^",
  "\u0301", "\u0308", "\u20DD", "\u093F", "\u0E31", "😀", "👍🏽", "🇺🇸", "€", "→", "\uFFFD", "\u200B", "\u00AD",
];
for (let k = 0; k < 420; ++k) {
  const len = 1 + Math.floor(rand() * (k < 300 ? 24 : 120));
  let s = "";
  for (let j = 0; j < len; ++j) s += pick(atoms);
  addText(`random/${k}`, s);
}

// ---------------------------------------------------------------- counts
const ENCODINGS = [["cl100k_base", "cl100k"], ["o200k_base", "o200k"]];
const THREADS_PER_ENCODING = 2;
const decoder = new TextDecoder("utf-8");
const texts = corpus.map(({ bytes }) => decoder.decode(bytes));

// Strings dealt to the threads longest first, each to the least loaded one
// (the merge of a long piece costs about the square of its length).
const groups = Array.from({ length: THREADS_PER_ENCODING }, () => ({ load: 0, indices: [] }));
for (const i of texts.map((_, i) => i).sort((a, b) => texts[b].length - texts[a].length)) {
  const group = groups.reduce((least, g) => (g.load < least.load ? g : least));
  group.load += texts[i].length * texts[i].length;
  group.indices.push(i);
}

function countOnThread(name, indices) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(__filename, {
      argv: process.argv.slice(2),
      workerData: { name, texts: indices.map((i) => texts[i]), withPlain: compareWithPlain },
    });
    worker.once("message", (results) => resolve(results.map((r, k) => ({ index: indices[k], ...r }))));
    worker.once("error", reject);
  });
}

(async () => {
  const counts = {};  // short name -> per corpus index {count, fnv, differs}
  await Promise.all(ENCODINGS.flatMap(([name, short]) => {
    counts[short] = new Array(texts.length);
    return groups.map((g) => countOnThread(name, g.indices).then((results) => {
      for (const r of results) counts[short][r.index] = r;
    }));
  }));

  const cases = [];
  const differs = [];
  corpus.forEach(({ id, bytes }, i) => {
    const text = texts[i];
    const entry = { id };
    if (Buffer.from(text, "utf8").equals(bytes)) entry.text = text;
    else entry.hex = bytes.toString("hex");
    for (const [name, short] of ENCODINGS) {
      const r = counts[short][i];
      entry[short] = r.count;
      entry[short + "_fnv"] = r.fnv;
      if (r.differs) differs.push(`${id} (${name})`);
    }
    cases.push(entry);
  });
  const out = { generator: "tests/proxy/tokenizers/tokenizer_corpus/generate_golden.js", js_tiktoken: require(path.join(deps, "js-tiktoken/package.json")).version, cases };
  fs.writeFileSync(output, JSON.stringify(out, null, 1) + "\n");
  const note = compareWithPlain ? differs.join(", ") || "none" : "not compared";
  process.stderr.write(`wrote ${cases.length} cases; differing from JavaScript's own \\s: ${note}\n`);
})().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
