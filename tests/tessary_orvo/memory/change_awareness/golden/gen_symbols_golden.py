#!/usr/bin/env python3
"""Writes symbols_golden.json: code symbols and file paths found in texts by
the extraction patterns run on Python's own `re` engine, as an independent
oracle for the PCRE2 port.

Run from this folder:  python3 gen_symbols_golden.py > symbols_golden.json
"""
import json
import re
import sys

_FILE_RE = re.compile(
    r"(?:[\w./\\-]+[/\\])?[\w.-]+\.(?:py|js|ts|tsx|jsx|toml|ya?ml|json|txt|md|env|cfg|ini|lock|rs|go|java|rb|sql|sh|cpp|hpp|c|h)\b",
    re.IGNORECASE)
_DOTFILE_RE = re.compile(r"(?<![\w.])(\.(?:env|gitignore|dockerignore|npmrc))\b")
_CALL_RE = re.compile(r"\b([a-zA-Z_][a-zA-Z0-9_]*)\s*\(")
_SNAKE_RE = re.compile(r"\b([A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+)\b")
_CONST_RE = re.compile(r"\b([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)\b")
_CAMEL_RE = re.compile(r"\b((?:[A-Z][a-z0-9]+){2,}|[A-Z]{2,}[a-z][A-Za-z0-9]*)\b")
_DOTTED_RE = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)+)\b")


def extract_symbols(text):
    if not text:
        return [], []
    files = set(m.group(0) for m in _FILE_RE.finditer(text))
    files |= set(m.group(1) for m in _DOTFILE_RE.finditer(text))
    symbols = set()
    for pat in (_CALL_RE, _SNAKE_RE, _CONST_RE, _CAMEL_RE):
        symbols |= set(m.group(1) for m in pat.finditer(text))
    for m in _DOTTED_RE.finditer(text):
        name = m.group(1)
        if name not in files and not any(f.endswith(name) for f in files):
            symbols.add(name)
    return sorted(symbols), sorted(files)


TEXTS = [
    "",
    "The dev server runs on port 4173 according to the project's .env\nfile",
    "format_date is imported from core.dates",
    "Call os.path.join(a, b) in utils/helpers.py",
    "Use MAX_RETRIES and RetryPolicy with JSONDecodeError; the APIs and PRs",
    "README.MD", ".ENV", ".environment", "config/.env", ".env.local", "docker-compose.yml",
    "index.html", "app.tsx.bak", "C:\\proj\\src\\app.py", "e.g.", "python3.12", "3.12", "OK", "NASA",
    "Python", "camelCase", "_private_helper", "_private_helper()", "foo__bar", "foo_bar_",
    "na\u00efve_mode", "Foo\u00a0(", "Bar\x1c(x)", "if (x) { run_it(); }",
    "see ./src/main.cpp and ../include/a.hpp, also lib.rs & go.mod & Cargo.lock",
    "settings.YAML vs config.yml vs data.json.gz", "x.py.py", "caf\u00e9.py", "\u00e9t\u00e9.txt",
    "The .gitignore and .dockerignore and .npmrc and a.npmrc", "file.h file.c file.hpp FILE.CPP",
    "HTTPServer XMLHttpRequest getHTTPResponse ABc", "A1B2 Foo1Bar2 IOError",
    "snake_case_name and SNAKE_CASE_2 and mixed_Case_3", "a.b.c.d and x.y()", "obj.method (arg)",
    "path/to/some-file.test.ts: line 3", "Windows D:\\work\\My-Repo\\setup.cfg is there",
    "SELECT * FROM t; -- run schema.sql", "\u2160\u2161.py", "x\u00b2.py", "deploy.sh\tbuild.go",
]

out = [{"text": t, "symbols": s, "files": f} for t in TEXTS for s, f in [extract_symbols(t)]]
json.dump(out, sys.stdout, ensure_ascii=True, indent=1)
sys.stdout.write("\n")
