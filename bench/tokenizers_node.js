#!/usr/bin/env node
// js-tiktoken's encode throughput on the text bench_tokenizers uses (the
// tree-sitter runtime's C files), for comparison with the C++ tokenizer.
//   node bench/tokenizers_node.js [deps-dir]
"use strict";
const fs = require("fs");
const path = require("path");
const deps = path.resolve(process.argv[2] || path.join(__dirname, "..", ".deps"));
const { getEncoding } = require(path.join(deps, "js-tiktoken/dist/index.cjs"));
const dir = path.join(deps, "tree-sitter/vendor/tree-sitter/lib/src");
const text = fs.readdirSync(dir).filter((f) => f.endsWith(".c")).sort()
  .map((f) => fs.readFileSync(path.join(dir, f), "utf8")).join("");
const bytes = Buffer.byteLength(text, "utf8");
for (const name of ["cl100k_base", "o200k_base"]) {
  const enc = getEncoding(name);
  enc.encode(text, [], []);  // warm-up
  const rounds = 3;
  const t0 = process.hrtime.bigint();
  let tokens = 0;
  for (let i = 0; i < rounds; ++i) tokens = enc.encode(text, [], []).length;
  const secs = Number(process.hrtime.bigint() - t0) / 1e9 / rounds;
  console.log(`${name}: ${bytes} bytes, ${tokens} tokens, ${(bytes / secs / 1e6).toFixed(2)} MB/s`);
}
