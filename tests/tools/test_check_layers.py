#!/usr/bin/env python3
"""tools/check_layers.py over small planted trees: each case writes a map and
a few sources into a temporary repository and names the findings the check
must print (by a piece of each line), or none."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOL = Path(__file__).resolve().parents[2] / "tools" / "check_layers.py"

MAP = """# Architecture

## Layers

| Layer | Folder | Owns |
| --- | --- | --- |
| 0 | `base` | the ground |
| 1 | `core` | the core |
| 1 | `core/left` | one side |
| 1 | `core/right` | the other side |
| 2 | `top` | the programs' commands |
| 3 | `.` | the entries |

## Folders

| 9 | `not/a/row` | a table outside the section is not read |
"""

CORE_TABLE = """
## Layers of the core

| Layer | Folder | Owns |
| --- | --- | --- |
| 1 | `core` | its own files |
| 2 | `core/left` | one side |
| 3 | `core/right` | the other side, above it |
"""

KNOTS = """
## Circles still to untie

- {}
"""

CLEAN = {
    "base/text.hpp": "#pragma once\n#include <string>\n",
    "core/store.hpp": '#include "base/text.hpp"\n',
    "core/left/a.hpp": '#include "core/store.hpp"\n#include "base/text.hpp"\n',
    "core/right/b.cpp": '#include "b.hpp"\n#include "core/left/a.hpp"\n',
    "core/right/b.hpp": "#pragma once\n",
    "top/cmd.cpp": '#include "core/right/b.hpp"\n#include <vector>\n#include "vendor/lib.h"\n',
    "top/flags.hpp": "#pragma once\n",
    "main.cpp": '#include "top/cmd.cpp"\n',
}

CASES = [
    ("a clean tree passes", {}, None, []),
    ("an upward include names the file, the line and the include",
     {"base/text.hpp": '#pragma once\n\n#include "top/flags.hpp"\n'}, None,
     ['src/base/text.hpp:3: #include "top/flags.hpp" reaches up from `base` (layer 0) to `top` (layer 2)',
      "circle of folders: `base` -> `top` -> `core/right` -> `core/left` -> `base`",
      "circle of packages: `base` -> `top` -> `core` -> `base`"]),
    ("an include beside the file is resolved like the compiler does",
     {"base/peek.hpp": '#include "../top/flags.hpp"\n'}, None,
     ["src/base/peek.hpp:1: #include \"../top/flags.hpp\" reaches up from `base` (layer 0) to `top` (layer 2)",
      "circle of folders: `base` -> `top`", "circle of packages: `base` -> `top`"]),
    ("two folders of one layer that include each other are a circle",
     {"core/left/a.hpp": '#include "core/right/b.hpp"\n'}, None,
     ["circle of folders: `core/left` -> `core/right` -> `core/left`",
      'src/core/left/a.hpp:1: #include "core/right/b.hpp" (`core/left` -> `core/right`)',
      'src/core/right/b.cpp:2: #include "core/left/a.hpp" (`core/right` -> `core/left`)']),
    ("packages that include each other are a circle even where the layers allow it",
     {"other/x.hpp": '#include "core/store.hpp"\n', "core/store.hpp": '#include "other/x.hpp"\n'},
     MAP.replace("| 2 | `top` |", "| 1 | `other` | another package |\n| 2 | `top` |"),
     ["circle of folders: `core` -> `other` -> `core`", "circle of packages: `core` -> `other` -> `core`"]),
    # One layer up is already too far: a check that only catches long reaches would pass these.
    ("an include one layer up is refused although it closes no circle",
     {"base/peek.hpp": '#include "side/s.hpp"\n', "side/s.hpp": "#pragma once\n"},
     MAP.replace("| 1 | `core` |", "| 1 | `side` | a leaf beside the core |\n| 1 | `core` |"),
     ['src/base/peek.hpp:1: #include "side/s.hpp" reaches up from `base` (layer 0) to `side` (layer 1)']),
    ("a folder's own table refuses an include one of its layers up",
     {"core/right/b.hpp": '#pragma once\n#include "core/high/h.hpp"\n', "core/high/h.hpp": "#pragma once\n"},
     MAP + CORE_TABLE + "| 4 | `core/high` | a leaf above the sides |\n",
     ['src/core/right/b.hpp:2: #include "core/high/h.hpp" reaches up from `core/right` (layer 3 of '
      '`## Layers of the core`) to `core/high` (layer 4)']),
    ("a folder with sources but no row is reported (`.` is nobody's ancestor)",
     {"stray/loose.cpp": "int x;\n"}, None,
     ["src/stray: holds source files but has no row of its own or of an ancestor"]),
    ("a subfolder shares its ancestor's row", {"core/left/deep/c.cpp": '#include "core/store.hpp"\n'}, None, []),
    # Inside one row: the old check compared rows only, so these passed.
    ("two subfolders sharing their ancestor's row that include each other are a circle",
     {"core/left/deep/c.hpp": '#include "core/left/wide/d.hpp"\n',
      "core/left/wide/d.hpp": '#pragma once\n#include "core/left/deep/c.hpp"\n'}, None,
     ["circle of folders: `core/left/deep` -> `core/left/wide` -> `core/left/deep`",
      'src/core/left/deep/c.hpp:1: #include "core/left/wide/d.hpp" (`core/left/deep` -> `core/left/wide`)',
      'src/core/left/wide/d.hpp:2: #include "core/left/deep/c.hpp" (`core/left/wide` -> `core/left/deep`)']),
    ("a folder and the subfolder sharing its row that include each other are a circle",
     {"core/left/deep/c.hpp": '#include "core/left/a.hpp"\n',
      "core/left/a.hpp": '#include "core/store.hpp"\n#include "core/left/deep/c.hpp"\n'}, None,
     ["circle of folders: `core/left` -> `core/left/deep` -> `core/left`"]),
    ("rows in a circle through a subfolder sharing its row are a circle",
     {"core/left/deep/c.cpp": '#include "core/right/b.hpp"\n'}, None,
     ["circle of rows: `core/left` -> `core/right` -> `core/left`",
      'src/core/left/deep/c.cpp:1: #include "core/right/b.hpp" (`core/left` -> `core/right`)']),
    ("a folder's own table that its subfolders keep to passes", {}, MAP + CORE_TABLE, []),
    ("a folder's own table holds its subfolders to the same rules",
     {"core/left/a.hpp": '#include "core/right/b.hpp"\n'}, MAP + CORE_TABLE,
     ['src/core/left/a.hpp:1: #include "core/right/b.hpp" reaches up from `core/left` (layer 2 of '
      '`## Layers of the core`) to `core/right` (layer 3)',
      "circle of folders of `## Layers of the core`: `core/left` -> `core/right` -> `core/left`",
      "circle of folders: `core/left` -> `core/right` -> `core/left`"]),
    ("a subfolder needs a row in its folder's own table (the folder's row is nobody's ancestor there)",
     {}, MAP + CORE_TABLE.replace("| 3 | `core/right` | the other side, above it |\n", ""),
     ["src/core/right: holds source files but has no row of its own or of an ancestor in "
      "`## Layers of the core`"]),
    ("a circle listed as still to untie is a note, not a failure",
     {"core/left/a.hpp": '#include "core/right/b.hpp"\n'},
     MAP + KNOTS.format("`core/right`, `core/left`: the two sides"), []),
    ("a listed circle that is gone must leave the list", {}, MAP + KNOTS.format("`core/left`, `core/right`"),
     ["the circle of `core/left`, `core/right` is listed as still to untie but is not a circle"]),
    ("a circle that grew past its listing fails",
     {"core/left/a.hpp": '#include "core/right/b.hpp"\n', "core/right/b.hpp": '#include "top/flags.hpp"\n',
      "top/flags.hpp": '#include "core/left/a.hpp"\n'}, MAP + KNOTS.format("`core/left`, `core/right`"),
     ["circle of folders: `core/left` -> `core/right` -> `core/left` (all of 3",
      "the circle of `core/left`, `core/right` is listed as still to untie but is not a circle",
      'reaches up from `core/right` (layer 1) to `top` (layer 2)', "circle of packages: `core` -> `top` -> `core`"]),
    # Inside one folder: the modules themselves.
    ("two modules of one folder that include each other are a circle",
     {"core/store.cpp": '#include "store.hpp"\n#include "core/table.hpp"\n',
      "core/table.hpp": '#pragma once\n#include "core/store.hpp"\n'}, None,
     ["circle of modules: `core/store` -> `core/table` -> `core/store`",
      'src/core/store.cpp:2: #include "core/table.hpp" (`core/store` -> `core/table`)',
      'src/core/table.hpp:2: #include "core/store.hpp" (`core/table` -> `core/store`)']),
    ("a circle of three modules through their sources is a circle",
     {"top/cmd.hpp": '#pragma once\n', "top/flags.cpp": '#include "flags.hpp"\n#include "cmd.hpp"\n',
      "top/run.hpp": '#pragma once\n#include "top/flags.hpp"\n',
      "top/cmd.cpp": '#include "cmd.hpp"\n#include "run.hpp"\n#include "core/right/b.hpp"\n'}, None,
     ["circle of modules: `top/cmd` -> `top/run` -> `top/flags` -> `top/cmd`"]),
    ("a module's source including its own header and a shared one below is no circle",
     {"core/store.cpp": '#include "store.hpp"\n#include "shared.hpp"\n', "core/shared.hpp": '#pragma once\n',
      "core/table.cpp": '#include "core/store.hpp"\n#include "core/shared.hpp"\n'}, None, []),
    ("a circle of modules listed as still to untie is a note, and leaves the list once untied",
     {"core/store.cpp": '#include "core/table.hpp"\n', "core/table.hpp": '#include "core/store.hpp"\n'},
     MAP + KNOTS.format("`core/table`, `core/store`: the shared row type"), []),
    ("a listed circle of modules that is gone must leave the list", {},
     MAP + KNOTS.format("`core/store`, `core/table`"),
     ["the circle of `core/store`, `core/table` is listed as still to untie but is not a circle"]),
    ("a row naming no folder is stale",
     {}, MAP.replace("| 2 | `top` |", "| 2 | `gone` | nothing |\n| 2 | `top` |"),
     ["row `gone` names no folder of src/"]),
]


class CheckLayers(unittest.TestCase):
    def run_case(self, files, layer_map):
        with tempfile.TemporaryDirectory() as root:
            tree = dict(CLEAN)
            tree.update(files)
            for rel, text in tree.items():
                path = Path(root, "src", rel)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
            Path(root, "docs").mkdir()
            Path(root, "docs", "architecture.md").write_text(layer_map or MAP)
            return subprocess.run([sys.executable, str(TOOL), "--root", root],
                                  capture_output=True, text=True, timeout=30)

    def test_cases(self):
        for name, files, layer_map, expected in CASES:
            with self.subTest(name):
                done = self.run_case(files, layer_map)
                lines = done.stdout.splitlines()
                if not expected:
                    self.assertEqual(done.returncode, 0, done.stdout)
                    continue
                self.assertEqual(done.returncode, 1, done.stdout)
                for piece in expected:
                    self.assertTrue(any(piece in line for line in lines), f"{piece!r} not in:\n{done.stdout}")
                for line in (line for line in lines if not line.startswith("  ")):  # nothing beyond the plant
                    self.assertTrue(any(piece in line for piece in expected), f"unexpected {line!r}")

if __name__ == "__main__":
    unittest.main()
