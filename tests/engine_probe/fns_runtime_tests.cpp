// Runtime test index: path and test-id rules, scope tables and digests, the
// coverage data reader, the index builder, file and diff selection,
// source-read attachment and the explicit-test context.
//
// An index travels as the JSON object of its eight fields. A source is a
// JSON text (its UTF-8 bytes) or {"hex": ...} for bytes that are not UTF-8.
// Coverage data is either a data file ("data_file") or an inline mapping
// {"files": {name: {line: [context, ...]}}} kept in the order given.
// Errors of the engine answer {"error": kind, "message": ...} with the kinds
// SyntaxError, ValueError, UnicodeDecodeError, RuntimeError.
#include "engine_probe/probe.hpp"
#include "engine_probe/runtime_index_arg.hpp"

#include "common/hashing.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/errors.hpp"
#include "engine/memory/code/runtime_test_index/builder.hpp"
#include "engine/memory/code/runtime_test_index/coverage_data.hpp"
#include "engine/memory/code/runtime_test_index/file_selection.hpp"
#include "engine/memory/code/runtime_test_index/scope_diff.hpp"
#include "engine/memory/code/runtime_test_index/source_reads.hpp"
#include "engine/memory/code/runtime_test_index/test_context.hpp"
#include "engine/memory/code/runtime_test_index/records.hpp"
#include "engine/memory/code/runtime_test_index/scopes.hpp"

#include <filesystem>
#include <fstream>

namespace {

using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
namespace rti = engine::memory::runtime_test_index;

Json error(const std::string& kind, const std::string& message) { return Json{{"error", kind}, {"message", message}}; }

// Runs `fn`, answering the engine's typed errors with their kind.
template <class F>
Json guarded(F&& fn) {
  // The clauses run from the specific engine errors to std::runtime_error, and the order matters
  // because the first matching clause wins: a general one placed higher would hide the kind of
  // errors derived from it. std::logic_error and its children, such as std::invalid_argument from
  // a number conversion, match no std::runtime_error clause.
  try {
    return fn();
  } catch (const rti::python::SyntaxError& e) {
    return error("SyntaxError", e.what());
  } catch (const engine::UnicodeDecodeError& e) {
    return error("UnicodeDecodeError", e.what());
  } catch (const engine::ValueError& e) {
    return error("ValueError", e.what());
  } catch (const core::Error& e) {
    return error("OperationalError", e.what());
  } catch (const std::runtime_error& e) {
    return error("RuntimeError", e.what());
  }
}

// Order and duplicates are kept and an empty list is accepted. The first item that is not a text
// rejects the whole list; name serves only the message.
std::vector<std::string> strings(const Json& value, const std::string& name) {
  if (!value.is_array()) throw BadArgument(name + " must be a list of texts");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) throw BadArgument(name + " must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> strings_arg(const Json& args, const std::string& name,
                                     const std::vector<std::string>& fallback) {
  // Only a missing key selects the fallback. An empty list is a real value and replaces the
  // fallback with nothing, and an explicit null is refused by strings.
  if (!args.contains(name)) return fallback;
  return strings(args[name], name);
}

// Each pair of digits becomes one byte, so "c3a9" gives the two bytes 0xC3 and 0xA9, and an empty
// text gives an empty string. The even-length check keeps the last substr from yielding a lone
// digit.
std::string hex_bytes(const std::string& hex) {
  if (hex.size() % 2) throw BadArgument("hex must have an even length");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The result is raw bytes in either form. The hex form lets a request carry sources that fail to
// decode, which a JSON text could not hold.
std::string source_value(const Json& value, const std::string& name) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("hex") && value["hex"].is_string()) return hex_bytes(value["hex"]);
  throw BadArgument(name + " must be a text or {\"hex\": ...}");
}

// An error in a value names the whole map and not the key it sits under, since strings gets only
// name.
rti::TestMap test_map(const Json& value, const std::string& name) {
  if (!value.is_object()) throw BadArgument(name + " must be an object");
  rti::TestMap out;
  for (const auto& [key, tests] : value.items()) out[key] = strings(tests, name);
  return out;
}

// The digests are taken as plain texts; neither their length nor their alphabet is checked, so
// short made-up values work in a test.
rti::DigestMap digest_map(const Json& value, const std::string& name) {
  if (!value.is_object()) throw BadArgument(name + " must be an object");
  rti::DigestMap out;
  for (const auto& [key, digest] : value.items()) {
    if (!digest.is_string()) throw BadArgument(name + " values must be texts");
    out[key] = digest.get<std::string>();
  }
  return out;
}

Json to_json(const rti::TestMap& map) {
  Json out = Json::object();
  for (const auto& [key, tests] : map) out[key] = tests;
  return out;
}

Json to_json(const rti::DigestMap& map) {
  Json out = Json::object();
  for (const auto& [key, digest] : map) out[key] = digest;
  return out;
}

// The keys are the same ones index_arg reads, so an index answered by one probe can be passed
// unchanged as "index" to another. A field added here needs its counterpart there.
Json index_json(const rti::RuntimeTestIndex& index) {
  return Json{{"scope_tests", to_json(index.scope_tests)},
              {"file_tests", to_json(index.file_tests)},
              {"source_sha256", to_json(index.source_sha256)},
              {"source_fingerprint", index.source_fingerprint},
              {"parse_errors", index.parse_errors},
              {"invalid_test_contexts", index.invalid_test_contexts},
              {"source_read_tests", to_json(index.source_read_tests)},
              {"test_scopes", to_json(index.test_scopes)}};
}

// Fields left out keep the defaults of RuntimeTestIndex, so a request can list just those it cares
// about. Nothing is recomputed or cross-checked: a source_fingerprint that does not match
// source_sha256 is passed on as given, which makes it possible to present an outdated index.
rti::RuntimeTestIndex index_arg(const Json& args) {
  const Json& v = engine_probe::arg_value(args, "index");
  if (!v.is_object()) throw BadArgument("index must be an object");
  rti::RuntimeTestIndex index;
  // Returns a pointer into the request, or null when the key is missing. An explicit null value
  // counts as present, so a list or map field holding it is refused by its reader.
  auto take = [&](const char* name) -> const Json* { return v.contains(name) ? &v[name] : nullptr; };
  if (auto* f = take("scope_tests")) index.scope_tests = test_map(*f, "scope_tests");
  if (auto* f = take("file_tests")) index.file_tests = test_map(*f, "file_tests");
  if (auto* f = take("source_sha256")) index.source_sha256 = digest_map(*f, "source_sha256");
  if (auto* f = take("source_fingerprint")) index.source_fingerprint = f->get<std::string>();
  if (auto* f = take("parse_errors")) index.parse_errors = strings(*f, "parse_errors");
  if (auto* f = take("invalid_test_contexts")) index.invalid_test_contexts = strings(*f, "invalid_test_contexts");
  if (auto* f = take("source_read_tests")) index.source_read_tests = test_map(*f, "source_read_tests");
  if (auto* f = take("test_scopes")) index.test_scopes = test_map(*f, "test_scopes");
  return index;
}

// Coverage data given inline: names and lines as the call lists them.
class InlineCoverage final : public rti::CoverageContexts {
 public:
  // The whole mapping is checked and copied while constructing, so a malformed entry fails before
  // the engine asks for anything, and the object does not refer to the request afterwards.
  explicit InlineCoverage(const Json& files) {
    if (!files.is_object()) throw BadArgument("coverage.files must be an object");
    for (const auto& [name, lines] : files.items()) {
      if (!lines.is_object()) throw BadArgument("coverage.files values must be objects");
      std::map<long long, std::vector<std::string>> by_line;
      for (const auto& [line, contexts] : lines.items()) by_line[std::stoll(line)] = strings(contexts, "contexts");
      // files_ is sorted by name, so the listing order has to be kept separately: for "b.py"
      // followed by "a.py", names_ holds them in that order while files_ iterates with "a.py"
      // first.
      names_.push_back(name);
      files_.emplace(name, std::move(by_line));
    }
  }
  std::vector<std::string> measured_files() const override { return names_; }
  // Names are matched exactly, without any path clean-up. A file that was not listed gives an
  // empty map and no error.
  std::map<long long, std::vector<std::string>> contexts_by_lineno(const std::string& filename) const override {
    auto it = files_.find(filename);
    return it == files_.end() ? std::map<long long, std::vector<std::string>>{} : it->second;
  }

 private:
  std::vector<std::string> names_;
  std::map<std::string, std::map<long long, std::vector<std::string>>> files_;
};

// data_file wins when both forms are given, and "coverage" is then not looked at. The caller owns
// the result. The probes call this inside guarded, so an engine error raised while opening the
// data file is answered with its kind.
std::unique_ptr<rti::CoverageContexts> coverage_arg(const Json& args) {
  if (auto path = engine_probe::arg_opt_string(args, "data_file")) return std::make_unique<rti::CoverageDataFile>(*path);
  const Json& cov = engine_probe::arg_value(args, "coverage");
  if (!cov.is_object() || !cov.contains("files")) throw BadArgument("coverage must be {\"files\": {...}}");
  return std::make_unique<InlineCoverage>(cov["files"]);
}

// Line numbers go back to texts because JSON object keys must be texts. The contexts pass through
// sorted_unique, so the answer does not promise the order in which the coverage reader delivered
// them.
Json contexts_json(const std::map<long long, std::vector<std::string>>& lines) {
  Json out = Json::object();
  for (const auto& [line, contexts] : lines) out[std::to_string(line)] = rti::sorted_unique(contexts);
  return out;
}

engine_probe::ProbeRegistration r_path("_path", [](const Json& a, ProbeContext&) {
  return Json(rti::_path(engine_probe::arg_string(a, "value")));
});

engine_probe::ProbeRegistration r_valid("_valid_test_id", [](const Json& a, ProbeContext&) {
  return Json(rti::_valid_test_id(engine_probe::arg_string(a, "value")));
});

// Works on the digests in the request; this probe hashes no source files.
engine_probe::ProbeRegistration r_fingerprint("_fingerprint", [](const Json& a, ProbeContext&) {
  return Json(rti::_fingerprint(digest_map(engine_probe::arg_value(a, "source_sha256"), "source_sha256")));
});

engine_probe::ProbeRegistration r_qual("_qual_scopes", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    // The source is turned into text inside guarded, so bytes that do not decode and code that
    // does not parse are both answered as error objects. Each row of a successful answer is
    // [start, end, scope_id].
    const std::string source = source_value(engine_probe::arg_value(a, "source"), "source");
    Json rows = Json::array();
    for (const auto& row : rti::_qual_scopes(rti::_source_text(source), engine_probe::arg_string(a, "relpath"))) {
      rows.push_back(Json::array({row.start, row.end, row.scope_id}));
    }
    return rows;
  });
});

engine_probe::ProbeRegistration r_digests("_scope_digests", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    const std::string source = source_value(engine_probe::arg_value(a, "source"), "source");
    const auto digests = rti::_scope_digests(rti::_source_text(source), engine_probe::arg_string(a, "relpath"));
    // The scope digests are copied into a DigestMap to select the matching to_json overload. The
    // shell digest is reported next to them and not as one more scope, so it cannot clash with a
    // scope id.
    return Json{{"scopes", to_json(rti::DigestMap(digests.scopes.begin(), digests.scopes.end()))},
                {"shell", digests.shell}};
  });
});

engine_probe::ProbeRegistration r_measured("coverage_measured_files", [](const Json& a, ProbeContext&) {
  return guarded([&] { return Json(rti::sorted_unique(coverage_arg(a)->measured_files())); });
});

engine_probe::ProbeRegistration r_contexts("coverage_contexts_by_lineno", [](const Json& a, ProbeContext&) {
  return guarded([&] { return contexts_json(coverage_arg(a)->contexts_by_lineno(engine_probe::arg_string(a, "filename"))); });
});

engine_probe::ProbeRegistration r_build("build_runtime_test_index", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    rti::BuildOptions options;
    // coverage_root must be given. source_root and context_prefix are assigned only when present,
    // so otherwise the defaults of BuildOptions stay in force; assigning an empty text instead
    // would override them.
    options.coverage_root = engine_probe::arg_string(a, "coverage_root");
    if (auto root = engine_probe::arg_opt_string(a, "source_root")) options.source_root = *root;
    options.package_roots = strings_arg(a, "package_roots", rti::DEFAULT_PACKAGE_ROOTS);
    if (auto prefix = engine_probe::arg_opt_string(a, "context_prefix")) options.context_prefix = *prefix;
    // The coverage object is a temporary that lives to the end of this full expression, long
    // enough for the index to be built and converted to JSON. Holding only a reference to it
    // across statements would leave that reference dangling.
    return index_json(rti::build_runtime_test_index(*coverage_arg(a), options));
  });
});

Json decision_json(const rti::RuntimeTestDecision& d) {
  return Json{{"status", d.status}, {"pytest_nodes", d.pytest_nodes}, {"changed_scopes", d.changed_scopes},
              {"reason", d.reason}};
}

Json change_json(const rti::RuntimeScopeChange& c) {
  return Json{{"status", c.status}, {"changed_scopes", c.changed_scopes}, {"changed_files", c.changed_files},
              {"reason", c.reason}};
}

// An edit side: {path: source, ...} in the order given.
rti::SourceMap sources_arg(const Json& args, const std::string& name) {
  const Json& value = engine_probe::arg_value(args, name);
  if (!value.is_object()) throw BadArgument(name + " must be an object");
  rti::SourceMap out;
  // SourceMap is filled by appending, so the files reach the engine in the order items() yields
  // them. Sources may use the hex form too, which allows an edit side that is not valid UTF-8.
  for (const auto& [path, source] : value.items()) out.emplace_back(path, source_value(source, name));
  return out;
}

// Shared by the lookup and context probes so that both read the same switches. enabled is false
// unless the request sets it, so a request that forgets it runs with the option off.
rti::TestKeyOptions key_options(const Json& a) {
  rti::TestKeyOptions options;
  options.source_root = engine_probe::arg_string(a, "source_root");
  options.enabled = engine_probe::arg_bool(a, "enabled", false);
  return options;
}

Json key_json(const rti::RuntimeTestKeyDecision& d) {
  return Json{{"status", d.status}, {"test_id", d.test_id}, {"scopes", d.scopes}, {"reason", d.reason},
              {"source_fingerprint", d.source_fingerprint}};
}

// Each payload carries its scope, source text and sha256 together, in the order the decision lists
// them. The outer fields are reported whatever the status is, so an answer without payloads still
// has an empty list and a reason.
Json context_json(const rti::RuntimeTestContextDecision& d) {
  Json payloads = Json::array();
  for (const auto& p : d.payloads) payloads.push_back({{"scope", p.scope}, {"source", p.source}, {"sha256", p.sha256}});
  return Json{{"status", d.status}, {"test_id", d.test_id}, {"payloads", payloads}, {"reason", d.reason},
              {"source_fingerprint", d.source_fingerprint}};
}

// No guarded here: what the engine reports through status and reason is the answer, and an
// exception would go to the probe's caller. The selection, diff and lookup probes below do the
// same.
engine_probe::ProbeRegistration r_files("select_runtime_tests_for_files", [](const Json& a, ProbeContext&) {
  return decision_json(
      rti::select_runtime_tests_for_files(index_arg(a), strings(engine_probe::arg_value(a, "changed_files"), "changed_files")));
});

engine_probe::ProbeRegistration r_attach("attach_source_read_tests", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    rti::AttachOptions options;
    options.source_root = engine_probe::arg_string(a, "source_root");
    options.package_roots = strings_arg(a, "package_roots", rti::DEFAULT_PACKAGE_ROOTS);
    // These edges come from the top-level "source_read_tests" of the request. The index has a
    // field of the same name, read separately by index_arg, so a call can hold edges already in
    // the index as well as the ones to attach.
    const rti::TestMap edges = test_map(engine_probe::arg_value(a, "source_read_tests"), "source_read_tests");
    return index_json(rti::attach_source_read_tests(index_arg(a), edges, options));
  });
});

// Both edit sides are required objects, but either may be empty, which describes files that exist
// only before or only after the edit.
engine_probe::ProbeRegistration r_diff("diff_runtime_scopes", [](const Json& a, ProbeContext&) {
  return change_json(rti::diff_runtime_scopes(sources_arg(a, "before"), sources_arg(a, "after"),
                                              strings_arg(a, "package_roots", rti::DEFAULT_PACKAGE_ROOTS)));
});

// This variant passes no package roots, so a "package_roots" entry in the request has no effect
// here, unlike in diff_runtime_scopes.
engine_probe::ProbeRegistration r_diff_wide("diff_runtime_scopes_with_file_fallback", [](const Json& a, ProbeContext&) {
  return change_json(rti::diff_runtime_scopes_with_file_fallback(sources_arg(a, "before"), sources_arg(a, "after")));
});

// Takes scope ids directly, so selection can be tested without a diff.
// select_runtime_tests_for_diff below starts from the two edit sides instead.
engine_probe::ProbeRegistration r_select("select_runtime_tests", [](const Json& a, ProbeContext&) {
  return decision_json(
      rti::select_runtime_tests(index_arg(a), strings(engine_probe::arg_value(a, "changed_scopes"), "changed_scopes")));
});

engine_probe::ProbeRegistration r_select_diff("select_runtime_tests_for_diff", [](const Json& a, ProbeContext&) {
  return decision_json(rti::select_runtime_tests_for_diff(index_arg(a), sources_arg(a, "before"), sources_arg(a, "after")));
});

engine_probe::ProbeRegistration r_select_wide(
    "select_runtime_tests_for_diff_with_file_fallback", [](const Json& a, ProbeContext&) {
      return decision_json(rti::select_runtime_tests_for_diff_with_file_fallback(index_arg(a), sources_arg(a, "before"),
                                                                                  sources_arg(a, "after")));
    });

engine_probe::ProbeRegistration r_lookup("lookup_runtime_scopes_for_test_key", [](const Json& a, ProbeContext&) {
  return key_json(
      rti::lookup_runtime_scopes_for_test_key(index_arg(a), engine_probe::arg_string(a, "test_id"), key_options(a)));
});

// "after_lookup": {"write": {relpath: text}, "delete": [relpath]} changes
// the source tree between the lookup and the context's reads.
engine_probe::ProbeRegistration r_context("resolve_runtime_context_for_test_key", [](const Json& a, ProbeContext&) {
  rti::TestKeyOptions options = key_options(a);
  if (a.contains("after_lookup")) {
    // The hook and the root are copied into the closure because it is stored in options and runs
    // later, from within the engine call. References to these block-local variables would be
    // dangling by then.
    const Json hook = a["after_lookup"];
    const std::filesystem::path root = options.source_root;
    options.after_lookup = [hook, root] {
      // Writes run before deletes, so a path named in both ends up deleted. Both parts are
      // optional, and an empty hook changes nothing.
      if (hook.contains("write")) {
        // The stream is a temporary, closed at the end of the statement, so the text is out of its
        // buffer before the engine reads the file. Binary mode keeps line endings as given, which
        // matters wherever file bytes are hashed. Existing content is replaced.
        for (const auto& [rel, text] : hook["write"].items()) std::ofstream(root / rel, std::ios::binary) << text.get<std::string>();
      }
      if (hook.contains("delete")) {
        // Removing a file that does not exist is no error for std::filesystem::remove; it just
        // returns false.
        for (const auto& rel : hook["delete"]) std::filesystem::remove(root / rel.get<std::string>());
      }
    };
  }
  return context_json(
      rti::resolve_runtime_context_for_test_key(index_arg(a), engine_probe::arg_string(a, "test_id"), options));
});

// One recorder driven through a list of steps ({"op": "install" |
// "uninstall" | "start_test" (test_id) | "finish_test" | "open" (path,
// mode) | "read_text" (path) | "read_bytes" (path)}); answers the frozen
// edges and, per step, the error it raised (null when none).
engine_probe::ProbeRegistration r_recorder("SourceReadRecorder", [](const Json& a, ProbeContext&) {
  rti::RecorderOptions options;
  options.source_root = engine_probe::arg_string(a, "source_root");
  options.package_roots = strings_arg(a, "package_roots", rti::DEFAULT_PACKAGE_ROOTS);
  // One recorder serves the whole list, so its state carries over from step to step and the order
  // of the steps is part of the test.
  rti::SourceReadRecorder recorder(options);
  Json errors = Json::array();
  for (const auto& step : engine_probe::arg_value(a, "steps")) {
    const std::string op = engine_probe::arg_string(step, "op");
    // Starts as null for each step and inside the loop hides the helper function of the same name.
    Json error = nullptr;
    // A failing step is noted and the loop goes on, so errors[i] belongs to steps[i] and a later
    // step can show what state the failure left behind.
    try {
      // The read steps are not handed the recorder; they call the engine's own file functions, so
      // whether a read is noted depends on what install and start_test have set up before. An
      // unknown op is a request error and ends the whole call.
      if (op == "install") recorder.install();
      else if (op == "uninstall") recorder.uninstall();
      else if (op == "start_test") recorder.start_test(engine_probe::arg_string(step, "test_id"));
      else if (op == "finish_test") recorder.finish_test();
      else if (op == "open") rti::open_file(std::filesystem::path(engine_probe::arg_string(step, "path")),
                                            engine_probe::arg_opt_string(step, "mode").value_or("r"));
      else if (op == "read_text") rti::read_text(engine_probe::arg_string(step, "path"));
      else if (op == "read_bytes") rti::read_bytes(engine_probe::arg_string(step, "path"));
      else throw BadArgument("unknown op " + op);
    } catch (const BadArgument&) {
      // Must come ahead of the general clause, which could otherwise record a malformed step as if
      // the recorder had raised it.
      throw;
    } catch (const std::exception& e) {
      error = e.what();
    }
    errors.push_back(error);
  }
  // Runs after the steps whether or not they included an uninstall, so uninstall has to accept a
  // repeated call. It stands outside the try block: an error here is not added to the list. The
  // edges are read afterwards.
  recorder.uninstall();
  return Json{{"edges", to_json(recorder.frozen_edges())}, {"errors", errors}};
});

}  // namespace

namespace engine_probe {

// index_arg lives in the unnamed namespace and cannot be linked from elsewhere. This wrapper gives
// other probe sources the same reading of "index", so the accepted format is defined in one place.
rti::RuntimeTestIndex runtime_index_arg(const Json& args) { return index_arg(args); }

}  // namespace engine_probe
