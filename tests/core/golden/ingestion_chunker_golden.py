#!/usr/bin/env python3
"""Golden values for the ingestion chunker tests.

An independent oracle written with the standard library only: it builds the
test sources, states which chunks each must yield (kind, name, lines) and
computes their texts, content hashes and token estimates from first
principles (line slices, hashlib, bytes.decode with replacement). The C++
tests compare the chunker against the JSON this script prints.

Usage: python3 ingestion_chunker_golden.py > ingestion_chunker_golden.json
"""

import hashlib
import json

# The whitespace that str.rstrip() removes (str.isspace()).
WHITESPACE = "".join(chr(c) for c in range(0x110000) if chr(c).isspace())


def stable_hash(text):
    text = text.replace("\r\n", "\n")
    lines = [line.rstrip(WHITESPACE) for line in text.split("\n")]
    while lines and lines[0] == "":
        lines.pop(0)
    while lines and lines[-1] == "":
        lines.pop()
    return hashlib.sha256("\n".join(lines).encode("utf-8")).hexdigest()


def estimate_tokens(text):
    return max(1, int(len(text) / 3.5))


class Source:
    """A source assembled from pieces, remembering where each entity sits."""

    def __init__(self):
        self.lines = []

    def add(self, block):
        first = len(self.lines) + 1
        self.lines.extend(block.split("\n"))
        return first, len(self.lines)

    def filler(self, count, prefix="value"):
        for i in range(count):
            self.lines.append(f"{prefix}_{i} = {i}")

    def js_filler(self, count):
        for i in range(count):
            self.lines.append(f"console.log({i});")

    def text(self, final_lf=True):
        return "\n".join(self.lines) + ("\n" if final_lf else "")

    def slice(self, first, last, column=0):
        part = self.lines[first - 1:last]
        part[0] = part[0][column:]
        return "\n".join(part)


def chunk(kind, name, first, last, text):
    return {
        "entity_kind": kind,
        "entity_name": name,
        "line_start": first,
        "line_end": last,
        "text": text,
        "stable_hash": stable_hash(text),
        "token_estimate": estimate_tokens(text),
    }


def python_class_case():
    s = Source()
    s.filler(30)
    cls = s.add(
        "class Widget:\n"
        "    def open(self):\n"
        "        return 1\n"
        "\n"
        "    def close(self):\n"
        "        return 2\n"
        "\n"
        "    @property\n"
        "    def size(self):\n"
        "        return 3\n"
        "\n"
        "    def reset(self):\n"
        "        self.state = None\n"
        "        return None"
    )
    s.filler(30, "after")
    c0 = cls[0]
    return {
        "name": "python class with three undecorated methods and a decorated one",
        "language": "python",
        "source": s.text(),
        "expected": [
            chunk("class_definition", "Widget", c0, cls[1], s.slice(c0, cls[1])),
            chunk("function_definition", "open", c0 + 1, c0 + 2, s.slice(c0 + 1, c0 + 2, 4)),
            chunk("function_definition", "close", c0 + 4, c0 + 5, s.slice(c0 + 4, c0 + 5, 4)),
            chunk("function_definition", "reset", c0 + 11, c0 + 13, s.slice(c0 + 11, c0 + 13, 4)),
        ],
    }


def python_decorated_and_nested_case():
    s = Source()
    s.filler(25)
    deco = s.add(
        "@app.route('/x')\n"
        "@cached\n"
        "def handler(request):\n"
        "    return request"
    )
    s.filler(5, "middle")
    outer = s.add(
        "def outer(a):\n"
        "    b = a + 1\n"
        "    def inner(c):\n"
        "        return c * 2\n"
        "    return inner(b)"
    )
    s.filler(25, "tail")
    o = outer[0]
    return {
        "name": "python decorated function and directly nested function",
        "language": "python",
        "source": s.text(),
        "expected": [
            chunk("decorated_definition", None, deco[0], deco[1], s.slice(deco[0], deco[1])),
            chunk("function_definition", "outer", o, outer[1], s.slice(o, outer[1])),
            chunk("function_definition", "inner", o + 2, o + 3, s.slice(o + 2, o + 3, 4)),
        ],
    }


def javascript_exports_case():
    s = Source()
    s.js_filler(25)
    fn = s.add(
        "export function f(x) {\n"
        "  return x + 1;\n"
        "}"
    )
    consts = s.add("export const A = 1, B = 2;")
    cls = s.add(
        "class Shape {\n"
        "  area() {\n"
        "    return 0;\n"
        "  }\n"
        "  static unit() {\n"
        "    return new Shape();\n"
        "  }\n"
        "}"
    )
    gen = s.add(
        "function* counter() {\n"
        "  yield 1;\n"
        "}"
    )
    s.js_filler(25)
    c0 = cls[0]
    return {
        "name": "javascript exported function and constants, class with methods, generator",
        "language": "javascript",
        "source": s.text(),
        "expected": [
            chunk("function_declaration", "f", fn[0], fn[1], s.slice(fn[0], fn[1], len("export "))),
            chunk("lexical_declaration", "A", consts[0], consts[1],
                  s.slice(consts[0], consts[1], len("export "))),
            chunk("class_declaration", "Shape", c0, cls[1], s.slice(c0, cls[1])),
            chunk("method_definition", "area", c0 + 1, c0 + 3, s.slice(c0 + 1, c0 + 3, 2)),
            chunk("method_definition", "unit", c0 + 4, c0 + 6, s.slice(c0 + 4, c0 + 6, 2)),
            chunk("generator_function_declaration", "counter", gen[0], gen[1], s.slice(gen[0], gen[1])),
        ],
    }


def typescript_case(language):
    s = Source()
    s.js_filler(25)
    iface = s.add(
        "export interface Point {\n"
        "  x: number;\n"
        "  y: number;\n"
        "}"
    )
    alias = s.add("type Pair = [number, number];")
    enum = s.add(
        "enum Color {\n"
        "  Red,\n"
        "  Green,\n"
        "}"
    )
    cls = s.add(
        "export class Store {\n"
        "  get(key: string): string {\n"
        "    return key;\n"
        "  }\n"
        "}"
    )
    view = None
    if language == "tsx":
        view = s.add(
            "export const View = (props: { title: string }) => (\n"
            "  <div className=\"view\">{props.title}</div>\n"
            ");"
        )
    s.js_filler(25)
    c0 = cls[0]
    export = len("export ")
    expected = [
        chunk("interface_declaration", "Point", iface[0], iface[1], s.slice(iface[0], iface[1], export)),
        chunk("type_alias_declaration", "Pair", alias[0], alias[1], s.slice(alias[0], alias[1])),
        chunk("enum_declaration", "Color", enum[0], enum[1], s.slice(enum[0], enum[1])),
        chunk("class_declaration", "Store", c0, cls[1], s.slice(c0, cls[1], export)),
        chunk("method_definition", "get", c0 + 1, c0 + 3, s.slice(c0 + 1, c0 + 3, 2)),
    ]
    if view:
        expected.append(chunk("lexical_declaration", "View", view[0], view[1], s.slice(view[0], view[1], export)))
    return {
        "name": f"{language} interface, type alias, enum and class",
        "language": language,
        "source": s.text(),
        "expected": expected,
    }


def window(source_pieces, k, n):
    start = 100 * k
    end = min(start + 100, n)
    text = "\n".join(source_pieces[start:end])
    return chunk("file_window", f"window_{k}", start + 1, end, text)


def windows_case():
    s = Source()
    s.filler(250)
    source = s.text()
    pieces = source.split("\n")
    return {
        "name": "250 statement lines with a final LF give three windows",
        "language": "python",
        "source": source,
        "expected": [window(pieces, k, len(pieces)) for k in range(3)],
    }


def blank_windows_case():
    source = "\n" * 150 + "".join(f"x_{i} = {i}\n" for i in range(20))
    pieces = source.split("\n")
    return {
        "name": "150 blank lines then 20 statements: only window 1",
        "language": "python",
        "source": source,
        "expected": [window(pieces, 1, len(pieces))],
    }


def threshold_cases():
    cases = []
    fifty = "".join(f"y_{i} = {i}\n" for i in range(50))
    cases.append({
        "name": "exactly 50 lines with a final LF give one window",
        "language": "python",
        "source": fifty,
        "expected": [chunk("file_window", "window_0", 1, 51, fifty)],
    })
    cases.append({
        "name": "exactly 50 lines without a final LF give one file chunk",
        "language": "python",
        "source": fifty[:-1],
        "expected": [chunk("file", None, 1, 50, fifty[:-1])],
    })
    fortynine = "".join(f"z_{i} = {i}\n" for i in range(49))
    cases.append({
        "name": "49 lines with a final LF give one file chunk of 50 lines",
        "language": "python",
        "source": fortynine,
        "expected": [chunk("file", None, 1, 50, fortynine)],
    })
    cases.append({
        "name": "the empty source gives one empty file chunk",
        "language": "python",
        "source": "",
        "expected": [chunk("file", None, 1, 1, "")],
    })
    small_class = "class Tiny:\n    def go(self):\n        return 1\n"
    cases.append({
        "name": "a small file with entities is still one file chunk",
        "language": "python",
        "source": small_class,
        "expected": [chunk("file", None, 1, 4, small_class)],
    })
    return cases


def file_cases():
    """Raw bytes read through chunk_file: invalid UTF-8, CR LF and lone CR."""
    raw = (b"def ok():\r\n"
           b"    return '\xff\xfe'\r"
           b"x = '\xe2\x82'\n"
           b"y = '\xf0\x9f\x98\x80 \xed\xa0\x80'\n"
           b"z = '\xc0\xaf \x80\xbf \xf4\x90\x80\x80 \xe0\x80\xaf \xf5'\r\n"
           b"w = '\xf0\x9f\x98")
    text = raw.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
    return [{
        "name": "invalid UTF-8 with CR LF and lone CR line ends",
        "file_name": "mixed.py",
        "bytes_hex": raw.hex(),
        "expected": [chunk("file", None, 1, len(text.split("\n")), text)],
    }]


def hash_cases():
    texts = [
        "",
        " \t\n\u3000\n",
        "def f():\n    return 1\n",
        "def f():\r\n    return 1\r\n",
        "def f():   \n    return 1\t\t\n",
        "def f():\u00a0\n    return 1\u2003\n",
        "\n\n\ndef f():\n    return 1\n\n\n",
        "def f():\n\n    return 1\n",
        "def f():\n        return 1\n",
        "caf\u00e9 = '\u00fc'\r\n",
        "line with lone cr\r\nnext\rkept\n",
        "tab\x0b\x0c\x1c\x1f\x85\n",
        "\u2028only separators\u2029",
    ]
    return [{"text": t, "stable_hash": stable_hash(t)} for t in texts]


def token_cases():
    texts = ["", "abc", "abcdefg", "x" * 35, "\u00e9" * 7, "\U0001F600" * 4]
    return [{"text": t, "token_estimate": estimate_tokens(t)} for t in texts]


def main():
    golden = {
        "stable_hash": hash_cases(),
        "token_estimate": token_cases(),
        "chunks": [
            python_class_case(),
            python_decorated_and_nested_case(),
            javascript_exports_case(),
            typescript_case("typescript"),
            typescript_case("tsx"),
            windows_case(),
            blank_windows_case(),
            *threshold_cases(),
        ],
        "files": file_cases(),
    }
    print(json.dumps(golden, indent=1, ensure_ascii=True))


if __name__ == "__main__":
    main()
