#!/usr/bin/env python3
"""Writes symbols_golden.json: code symbols and file paths found in texts by
the extraction patterns run on Python's own `re` engine, as an independent
oracle for the PCRE2 port.

Run from this folder:  python3 gen_symbols_golden.py > symbols_golden.json
"""
import json
import random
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
    # Marks and connector punctuation are not word characters here.
    "e\u0301_mode", "cafe\u0301.py", "x\u203fy.go", "run\u0301_it()", "foo\u203f_bar",
    # White space of the home dialect, U+0085 and U+001C..U+001F included.
    "Foo\x85(", "Foo\x1f(", "Foo\u2028(", "Foo\u180e(", "Foo\u200b(",
    # Case folding of the file pattern: Kelvin sign, long s, dotted and dotless i.
    "a.loc\u212a", "a.\u017fh", "setup.\u0130N\u0131", "a.\u0131ni", "a.p\u028f", "a.\uff50y",
    # Paths that start with separators or end in dead runs.
    "/a.py", "//a.py", "\\a.py", "/x/a.py/b", "x.py.a.b.c", "a.py/b.c/d.e", "-a.py", "./a.py.", "a..py",
    "x/.py", "dir/sub/", "x.py" + ".a" * 40,
]

# Texts drawn at random from the characters that steer the file pattern.
_rng = random.Random(36)
_ALPHABET = ["a", "b", "p", "y", "j", "s", ".", ".", "/", "\\", "-", " ", "_", "\u00e9", "\u0301", "K", "\u212a",
             "md", "py", "c", "h", "(", "A"]
TEXTS += ["".join(_rng.choice(_ALPHABET) for _ in range(_rng.randint(1, 24))) for _ in range(400)]

out = [{"text": t, "symbols": s, "files": f} for t in TEXTS for s, f in [extract_symbols(t)]]
json.dump(out, sys.stdout, ensure_ascii=True, indent=1)
sys.stdout.write("\n")
