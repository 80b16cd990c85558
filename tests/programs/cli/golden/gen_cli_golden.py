#!/usr/bin/env python3
"""Writes cli_golden.json: the help screens and usage errors of the command
line as Python's argparse lays them out, from an argparse model of the same
grammar. The C++ parser must reproduce them byte for byte.

Run from anywhere:  python3 tests/programs/cli/golden/gen_cli_golden.py
"""
import argparse
import contextlib
import io
import json
import os
import sys

DESC = ("Quillmere Scrivan - a local proxy and memory for LLM-assisted coding. Sits in the request path between your coding agent and the LLM provider, injecting project context automatically and recording per-turn telemetry.")
EPILOG = ("Quick start:\n  quillmere-scrivan init                           # accept the terms, set up\n  quillmere-scrivan install --yes-start-at-login   # start at every login\n  quillmere-scrivan status                         # confirm it's running\n\nFor debugging:\n  quillmere-scrivan start     # run the proxy in the foreground on :8080\n")
UNINSTALL_EPILOG = ("Takes back: the autostart entry, the proxy variables that env apply\n"
                    "wrote (values you set yourself stay), the MCP entries, the Codex and\n"
                    "Grok Build providers, the Continue settings and the shell cd hooks.\n"
                    "\n"
                    "Leaves as it is: your consent record (start-at-login choice included),\n"
                    "the settings (harness.toml), the core database and all memory, the\n"
                    "provider keys in the credential store, the logs, and the copy of your\n"
                    "profile that the cd hook kept (<profile>.ty-backup). It lists what it\n"
                    "leaves, with sizes, and the command that removes it.\n")
def build():
    p = argparse.ArgumentParser(prog="quillmere-scrivan", description=DESC, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version="%(prog)s 0.6.32")
    sub = p.add_subparsers(dest="command", metavar="<command>")
    sub.required = True
    s = sub.add_parser("install", help="Register the proxy as a service that starts at login")
    s.add_argument("--port", type=int, default=None, help="Port override (default: harness.listen_port from config, usually 8080)")
    s.add_argument("--yes-start-at-login", action="store_true", help="Explicitly opt in to the recommended start-at-login service")
    sub.add_parser("uninstall", help="Remove the autostart service and undo env apply: proxy variables, MCP entries, Codex, Grok Build and Continue settings, shell hooks", epilog=UNINSTALL_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub.add_parser("status", help="Show whether the proxy and the core are running")
    s = sub.add_parser("start", help="Run the proxy in the foreground (port 8080 by default)")
    s.add_argument("--port", type=int, default=None, help="Port override (default: harness.listen_port from config, usually 8080)")
    s.add_argument("--detached", action="store_true", help="Suppress the interactive banner. Suitable for IDE extensions / services that spawn this as a detached background subprocess.")
    s = sub.add_parser("api", help="Run the core API server on 127.0.0.1 (port 8000 by default)")
    s.add_argument("--port", type=int, default=None, help="Port on 127.0.0.1 (default: the port of tessary.core_url from config, usually 8000)")
    sub.add_parser("tray", help="Open the Quillmere Scrivan tray app")
    s = sub.add_parser("stop", help="Stop the proxy and the core API")
    s.add_argument("--port", type=int, default=None, help="Port override (default: harness.listen_port from config)")
    s = sub.add_parser("logs", help="Show the output of the running proxy and core")
    s.add_argument("--lines", "-n", type=int, default=50, help="Number of lines (default: 50)")
    s = sub.add_parser("config", help="Read or write harness.toml configuration")
    ss = s.add_subparsers(dest="config_action", metavar="get|set"); ss.required = True
    g = ss.add_parser("get", help="Read a config key"); g.add_argument("key", nargs="?", help="Config key (e.g. harness.listen_port)")
    g = ss.add_parser("set", help="Write a config key"); g.add_argument("key", nargs="?", help="Config key"); g.add_argument("value", nargs="?", help="New value (omit for a hidden tessary.api_key prompt)")
    s = sub.add_parser("project", help="Manage locally watched code projects")
    ss = s.add_subparsers(dest="project_action", metavar="add|list"); ss.required = True
    g = ss.add_parser("add", help="Add and watch a project folder")
    g.add_argument("path", help="Absolute project folder path")
    g.add_argument("--quiet", action="store_true", help="Suppress normal output")
    g.add_argument("--print-route-prefix", action="store_true", help=argparse.SUPPRESS)
    g = ss.add_parser("list", help="List registered projects"); g.add_argument("--json", action="store_true", help="Emit JSON")
    s = sub.add_parser("counterfactual", help="Manage counterfactual shadow evaluation (opt-in, off by default)")
    ss = s.add_subparsers(dest="cf_action", metavar="status|enable|disable"); ss.required = True
    ss.add_parser("status", help="Show counterfactual sampling state")
    ss.add_parser("enable", help="Enable counterfactual sampling")
    ss.add_parser("disable", help="Disable counterfactual sampling")
    s = sub.add_parser("product", help="Show or select the isolated product profile")
    ss = s.add_subparsers(dest="product_action", metavar="status|set"); ss.required = True
    ss.add_parser("status", help="Show the effective product")
    g = ss.add_parser("set", help="Persist the product selection"); g.add_argument("profile", choices=["basal", "scrivan", "dialex", "lattis", "wardel"])
    sub.add_parser("init", help="Run the first-run onboarding wizard")
    s = sub.add_parser("env", help="Manage persistent ANTHROPIC_BASE_URL / OPENAI_BASE_URL so terminal AI tools route through the proxy")
    ss = s.add_subparsers(dest="env_action", metavar="apply|remove|status"); ss.required = True
    g = ss.add_parser("apply", help="Write the proxy vars at the OS user level")
    g.add_argument("--force", action="store_true", help="Overwrite existing values (records the prior value in the manifest so `remove` can restore it)")
    ss.add_parser("remove", help="Undo apply: restore prior values, delete vars we created")
    ss.add_parser("status", help="Show what is set in the user environment vs. the manifest")
    sub.add_parser("doctor", help="Check the proxy, the core API and the editor extensions")
    s = sub.add_parser("diagnose", help="Full Scrivan journey diagnostic; fails on any required broken path")
    s.add_argument("--full", action="store_true", help="Run the complete release matrix (default; retained for explicit automation)")
    s.add_argument("--require-provider", action="append", default=[], metavar="NAME", help="Require a measured routed turn for NAME (repeatable; e.g. openai, xai)")
    s.add_argument("--since", metavar="ISO_TIME", default=None, help="Count provider telemetry only at or after this ISO timestamp")
    s.add_argument("--project", metavar="PATH", default=None, help="Require PATH to be registered and have indexed chunks")
    s.add_argument("--output", "-o", default=None, help="JSON evidence path (default: ~/.quillmere-orvo/reports/quillmere-scrivan-diagnostics-<ts>.json)")
    s.add_argument("--json", action="store_true", help="Emit the complete report as JSON on stdout")
    s = sub.add_parser("support-bundle", help="Generate a sanitized .zip for support tickets (never includes secrets)")
    s.add_argument("--output", "-o", default=None, help="Path to write the bundle (default: ~/.quillmere-orvo/reports/quillmere-scrivan-support-bundle-<ts>.zip)")
    s = sub.add_parser("consolidate", help="Run memory consolidation (manual trigger), or undo a run with --undo")
    s.add_argument("--project", default="default", help="Project id to consolidate")
    s.add_argument("--undo", type=int, metavar="RUN_ID", default=None, help="Atomically roll back consolidation run RUN_ID to its pre-run state")
    s = sub.add_parser("ingest", help="Commit items (JSONL, one item per line) into the fact ledger; deterministic, no model server needed")
    s.add_argument("file", nargs="?", default=None, help="JSONL file of items ('-' = stdin)")
    s.add_argument("--project", default="default", help="Project id to ingest into")
    s.add_argument("--producer", default="quillmere-cli/0.1", help="Producer tag recorded on the envelope")
    s.add_argument("--verify-chain", action="store_true", help="Verify the project's ack hash chain and exit")
    s = sub.add_parser("governance-relay", help="Deliver due local governance outbox rows to the evidence service")
    s.add_argument("--endpoint", default=None, help="Evidence service base URL (default: $VEP_ENDPOINT)")
    s.add_argument("--worker-id", default="quillmere-product-relay")
    s.add_argument("--max-rows", type=int, default=100)
    s.add_argument("--lease-seconds", type=int, default=30)
    s.add_argument("--max-attempts", type=int, default=8)
    s.add_argument("--allow-insecure-http", action="store_true", help="Allow plain HTTP only for an explicitly local development evidence service")
    s = sub.add_parser("backfill-embeddings", help="Re-embed deterministic-mode (hash_v1) ingest rows with the real embedder")
    s.add_argument("--project", default=None, help="Scope to one project (default: all)")
    s.add_argument("--max-embeds", type=int, default=200, help="Embed budget per run")
    s.add_argument("--max-seconds", type=float, default=120.0, help="Wall-clock budget")
    return p


COMMANDS = ["install", "uninstall", "status", "start", "api", "tray", "stop", "logs",
            "config", "config get", "config set", "project", "project add", "project list",
            "counterfactual", "counterfactual status", "counterfactual enable",
            "counterfactual disable", "product", "product status", "product set", "init", "env",
            "env apply", "env remove", "env status", "doctor", "diagnose", "support-bundle",
            "consolidate", "ingest", "governance-relay", "backfill-embeddings"]

# Usage errors whose report argparse and the C++ parser share (words given
# to a command that does not know them are reported differently: by the
# command itself, see cli/test_grammar.cpp).
ERRORS = [
    ["frobnicate"], ["config"], ["start", "--port", "abc"], ["product", "set", "Lattis"],
    ["product", "set", "basal "], ["--release-vector-self-test", "x"], ["--port", "80", "start"],
    ["start", "--port"], ["start", "--port="], ["start", "--po=abc"], ["start", "--detached=1"],
    ["start", "-h=x"], ["governance-relay", "--max", "5"], ["governance-relay", "--max-r", "5x"],
    ["logs", "-nabc"], ["logs", "-n"], ["logs", "--lines", "1.5"],
    ["backfill-embeddings", "--max-seconds", "abc"], ["backfill-embeddings", "--max-seconds", "0x10"],
    ["consolidate", "--undo", "4.2"], ["project", "add"], ["project", "add", "--quiet"],
    ["project", "frob"], ["env", "apply", "--forc=1"], ["diagnose", "--require-provider"],
    ["diagnose", "-o"], ["--"], ["product", "set"], ["ingest", "--project"], ["counterfactual"],
    ["env"], ["product"], ["project"], ["-x"], ["-hx"],
    ["start", "--port", "it's"], ["start", "--port", "caf\u00e9"], ["install", "--port", "8o8o"],
]


def run(args, columns):
    os.environ["COLUMNS"] = str(columns)
    out, err = io.StringIO(), io.StringIO()
    status = 0
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            build().parse_args(args)
        except SystemExit as e:
            status = e.code
    return {"args": args, "columns": columns, "status": status, "stdout": out.getvalue(),
            "stderr": err.getvalue()}


def main():
    cases = []
    for columns in (80, 30, 45, 120):
        cases.append(run(["-h"], columns))
        for c in COMMANDS:
            cases.append(run(c.split() + ["--help"], columns))
    cases.append(run(["--version"], 80))
    for args in ERRORS:
        cases.append(run(args, 80))
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli_golden.json")
    with open(target, "w", encoding="utf-8") as f:
        json.dump(cases, f, indent=1, ensure_ascii=True)
        f.write("\n")


if __name__ == "__main__":
    main()
