/*
 * Decides whether a Python function is worth property-testing and, if it is, runs it twice per
 * generated argument list in a child interpreter. The static gate parses the body, picks the first
 * top-level function, maps its parameter annotations to supported type names and searches the
 * definition for impure calls. The accepted type names become the harness's PARAMS list, so the
 * gate and the Python generator have to agree on them. The run then fills the script template,
 * hands it to the sandbox and reads the verdict from the last line the child printed.
 */
#include "engine/memory/code/code_recall/logic_verify.hpp"

#include <deque>

#include <nlohmann/json.hpp>

#include "common/pytext.hpp"
#include "engine/memory/code/code_recall/oracle_sandbox.hpp"
#include "engine/memory/code/code_recall/python_syntax.hpp"
#include "engine/memory/config.hpp"

namespace engine::memory::code_recall {

// Each name needs its own branch in the harness's `_gen`; a type without one would receive the
// constant 0 in each trial.
const std::set<std::string, std::less<>> _SUPPORTED_TYPES{"int", "float", "str", "bool", "list"};
// Compared with the callee only when it is a bare name, as in `open(p)`.
const std::set<std::string, std::less<>> _IMPURE_CALLS{"open", "print", "input", "exec",  "eval",
                                                       "__import__", "globals", "locals", "exit", "quit"};
// Compared with the last part of a called attribute, whatever the object is: `d.get(k)` on a plain
// dict is refused just like a network `get`.
const std::set<std::string, std::less<>> _IMPURE_ATTRS{"read", "write", "send",    "recv",   "connect", "get",
                                                       "post", "system", "popen",  "sleep",  "time",    "now",
                                                       "today", "random", "randint", "uniform", "seed"};

// An argument list counts as clean when both calls return; one that raises is a domain rejection
// and does not fail the function. With 30 trials of which 4 raise, the reason reads "deterministic
// over 26 inputs (4 domain rejections)". Results are compared with `!=`, so a function returning
// NaN counts as nondeterministic, and so does a comparison that raises. The verdict is printed
// last, on one line, because the reader takes the last line.
const std::string_view _HARNESS = R"PY(import json, random, math, re, itertools, functools, collections
{SOURCE}
rng = random.Random(20260702)
PARAMS = {PARAMS}


def _gen(t):
    if t == "int":
        return rng.randint(-1000, 1000)
    if t == "float":
        return rng.uniform(-1000.0, 1000.0)
    if t == "str":
        n = rng.randint(0, 8)
        return "".join(rng.choice("abc XYZ 123") for _ in range(n))
    if t == "bool":
        return rng.choice([True, False])
    if t == "list":
        n = rng.randint(0, 5)
        return [rng.randint(-100, 100) for _ in range(n)]
    return 0


_clean = 0
_crashes = 0
_nondet = 0
for _trial in range({N}):
    _args = [_gen(t) for t in PARAMS]
    try:
        _r1 = {FN}(*_args)
        _r2 = {FN}(*_args)
    except Exception:
        _crashes += 1
        continue
    _clean += 1
    try:
        if _r1 != _r2:
            _nondet += 1
    except Exception:
        _nondet += 1
if _clean == 0:
    print(json.dumps({"passed": False, "reason": "no clean inputs in typed domain", "n": 0}))
elif _nondet:
    print(json.dumps({"passed": False, "reason": "nondeterministic (%d)" % _nondet, "n": _clean}))
else:
    print(json.dumps({"passed": True,
                      "reason": "deterministic over %d inputs (%d domain rejections)" % (_clean, _crashes),
                      "n": _clean}))
)PY";

namespace {

namespace py = python;

const py::Field* field(const py::Node& n, std::string_view name) { return n.field(name); }

// The annotation's lookup name, or nothing.
std::optional<std::string> ann_name(const py::Module& m, int annotation) {
  if (annotation < 0) return std::nullopt;
  const py::Node* n = &m.node(annotation);
  // `list[int]` is looked up as `list`; the element type is ignored, and the harness fills lists
  // with integers.
  if (n->kind == "Subscript") {
    const int value = field(*n, "value")->node;
    n = &m.node(value);
  }
  // A quoted annotation or a dotted one such as `typing.List` has no lookup name and ends in a
  // refusal.
  if (n->kind != "Name") return std::nullopt;
  return field(*n, "id")->text;
}

Testability refuse(std::string reason) { return {false, std::move(reason), {}}; }

// The first top-level function definition, or -1.
int first_function(const py::Module& m) {
  // Looks at the module's direct statements, not inside classes or `if` blocks. The gate and the
  // run both use it, so the function inspected is the function called.
  for (const int stmt : field(m.node(m.root()), "body")->list) {
    const auto kind = m.node(stmt).kind;
    if (kind == "FunctionDef" || kind == "AsyncFunctionDef") return stmt;
  }
  return -1;
}

// Breadth first over the definition, children in the grammar's field order.
std::optional<std::string> impurity(const py::Module& m, int def) {
  // The search order decides which reason is reported when a body holds several impure constructs.
  // Decorators, defaults and nested functions are fields below the definition and are searched
  // too.
  std::deque<int> queue{def};
  while (!queue.empty()) {
    const py::Node& n = m.node(queue.front());
    queue.pop_front();
    if (n.kind == "Global" || n.kind == "Nonlocal") return "global/nonlocal";
    if (n.kind == "Call") {
      const py::Node& callee = m.node(field(n, "func")->node);
      if (callee.kind == "Name" && _IMPURE_CALLS.contains(field(callee, "id")->text))
        return "impure call " + field(callee, "id")->text;
      if (callee.kind == "Attribute" && _IMPURE_ATTRS.contains(field(callee, "attr")->text))
        return "impure attr " + field(callee, "attr")->text;
    }
    for (const auto& f : n.fields) {
      if (f.kind == py::FieldKind::Node && f.node >= 0) queue.push_back(f.node);
      if (f.kind == py::FieldKind::List)
        for (const int child : f.list)
          if (child >= 0) queue.push_back(child);
    }
  }
  return std::nullopt;
}

// textwrap.dedent: the common leading blanks and tabs of the lines that hold
// anything else are removed; lines of white space alone become empty.
std::string dedent(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // `<=` lets a text ending in a newline yield one last empty line: "a\n" splits into "a" and "",
  // and joining gives the newline back.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto blank = [](std::string_view l) { return l.find_first_not_of(" \t\r\f\v") == std::string_view::npos; };
  std::optional<std::string_view> margin;
  for (const auto l : lines) {
    if (blank(l)) continue;
    const std::string_view indent = l.substr(0, l.find_first_not_of(" \t"));
    if (!margin) {
      margin = indent;
      continue;
    }
    // Blanks and tabs are compared as they are, so a tab never matches spaces. Margins of 4 and 8
    // spaces leave 4.
    std::size_t i = 0;
    while (i < margin->size() && i < indent.size() && (*margin)[i] == indent[i]) ++i;
    margin = margin->substr(0, i);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    if (!blank(lines[i])) out += lines[i].substr(margin ? margin->size() : 0);
  }
  return out;
}

// Names are quoted without escaping, which holds because they come from _SUPPORTED_TYPES: int and
// str give `['int', 'str']`.
std::string py_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// One pass over the template: inserted text is never read again.
std::string fill_harness(const std::string& source, const std::string& params, const std::string& n,
                         const std::string& fn) {
  const std::pair<std::string_view, const std::string*> slots[] = {
      {"{SOURCE}", &source}, {"{PARAMS}", &params}, {"{N}", &n}, {"{FN}", &fn}};
  std::string out;
  std::size_t i = 0;
  while (i < _HARNESS.size()) {
    bool replaced = false;
    // No placeholder is a prefix of another, so their order does not matter. Other braces in the
    // script, as in `{"passed": ...}`, match none and are copied one character at a time.
    for (const auto& [key, value] : slots) {
      if (_HARNESS.substr(i, key.size()) == key) {
        out += *value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += _HARNESS[i++];
  }
  return out;
}

VerifyResult harness_error(const char* name) { return {"failed", std::string("harness error: ") + name, 0}; }

}  // namespace

Testability testability(std::string_view body) {
  std::optional<py::Module> parsed;
  try {
    parsed.emplace(py::parse(body));
  } catch (const py::SyntaxError&) {
    return refuse("unparseable");
  }
  const py::Module& m = *parsed;
  const int def = first_function(m);
  if (def < 0) return refuse("not a function");
  const py::Node& fn = m.node(def);
  if (fn.kind == "AsyncFunctionDef") return refuse("async");
  const py::Node& args = m.node(field(fn, "args")->node);
  // The harness passes arguments by position, so positional-only parameters come first. Parameters
  // with defaults are typed and generated like the others.
  std::vector<int> params = field(args, "posonlyargs")->list;
  for (const int a : field(args, "args")->list) params.push_back(a);
  if (params.empty() || field(args, "vararg")->node >= 0 || field(args, "kwarg")->node >= 0)
    return refuse("no/variadic params");
  std::vector<std::string> types;
  for (const int p : params) {
    const py::Node& arg = m.node(p);
    const auto name = ann_name(m, field(arg, "annotation")->node);
    if (!name || !_SUPPORTED_TYPES.contains(*name))
      return refuse("param '" + field(arg, "arg")->text + "' type unsupported");
    types.push_back(*name);
  }
  if (auto reason = impurity(m, def)) return refuse(std::move(*reason));
  return {true, "pure+typed", std::move(types)};
}

VerifyResult verify_function(std::string_view body, std::int64_t n, double timeout, const OracleOptions& options) {
  const Testability t = testability(body);
  if (!t.testable) return {"not_testable", t.reason, 0};
  // Cannot throw for syntax, as the gate has just parsed the same text and found a function in it.
  const py::Module m = py::parse(body);
  const std::string name = field(m.node(first_function(m)), "name")->text;
  const std::string script = fill_harness(dedent(body), py_list(t.param_types), std::to_string(n), name);

  const std::string python = options.python.empty() ? LocalRuntimeConfig::load().oracle_python : options.python;
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000));
  const SandboxRun run = run_sandboxed_python(python, script, limit, options.temp_dir);
  if (run.timed_out) return harness_error("TimeoutExpired");
  if (!common::valid_utf8(run.output)) return harness_error("UnicodeDecodeError");

  // Code at the top level of the body may print while the script loads; taking the last line skips
  // that.
  const std::string_view trimmed = common::strip(run.output);
  const std::size_t last_break = trimmed.rfind('\n');
  const std::string_view line = last_break == std::string_view::npos ? trimmed : trimmed.substr(last_break + 1);
  nlohmann::json verdict;
  try {
    verdict = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    // Also the result when the child printed nothing, for example because it died while loading
    // the body.
    return harness_error("JSONDecodeError");
  }
  // Valid JSON of another shape is thrown, unlike the harness errors above, which are returned as
  // a "failed" result.
  if (!verdict.is_object() || !verdict.contains("passed") || !verdict.contains("reason"))
    throw std::runtime_error("the oracle's verdict is not an object with \"passed\" and \"reason\"");
  const bool passed = verdict["passed"].is_boolean() && verdict["passed"].get<bool>();
  // The two branches differ in value category, so the result is a temporary copy; binding it to a
  // const reference keeps it alive to the end of the function.
  const auto& n_value = verdict.contains("n") ? verdict["n"] : nlohmann::json(0);
  return {passed ? "verified" : "failed",
          verdict["reason"].is_string() ? verdict["reason"].get<std::string>() : verdict["reason"].dump(),
          n_value.is_number_integer() ? n_value.get<std::int64_t>() : 0};
}

}  // namespace engine::memory::code_recall
