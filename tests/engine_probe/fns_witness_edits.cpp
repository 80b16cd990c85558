// Witness tests, applied-edit receipts, authenticated edits and the scrivan
// product facade.
//
// A fact is {"fact_id", "kind", "path", "expected", "scope"} ("scope" absent
// or null for none). A receipt travels as the object of its eleven fields.
// Bytes (a key, a new source) are a JSON text (its UTF-8 bytes) or
// {"hex": ...}. Errors of the engine answer {"error": kind, "message"}
// with the kinds ValueError, TypeError, RuntimeError, SyntaxError,
// UnicodeEncodeError, and for the file system FileNotFoundError,
// FileExistsError, NotADirectoryError, IsADirectoryError, PermissionError or
// OSError with the failing "path" added.
//
// The facade: {"fn": "ScrivanProduct.<method>", "config": {fields} (absent:
// the scrivan profile's defaults), "config_changes": {fields} (set on the
// product's config after construction), ...the method's arguments}.
// "ScrivanProduct" alone answers the constructed config's profile and
// switches.
#include "engine_probe/probe.hpp"
#include "engine_probe/runtime_index_arg.hpp"

#include "engine/errors.hpp"
#include "engine/memory/code/code_recall/python_syntax.hpp"
#include "engine/memory/code/runtime_test_index/builder.hpp"
#include "engine/memory/code/runtime_test_index/coverage_data.hpp"
#include "engine/memory/code/witness/edit.hpp"
#include "engine/memory/code/witness/receipts.hpp"
#include "engine/memory/code/witness/test_writer.hpp"
#include "engine/coding/scrivan_product.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
namespace fs = std::filesystem;
namespace rti = engine::memory::runtime_test_index;
namespace sp = engine::memory::speculative_plan;
namespace w = engine::memory::witness;

Json error(const std::string& kind, const std::string& message) { return Json{{"error", kind}, {"message", message}}; }

// Maps an errno value to the name of the matching Python exception. EACCES and EPERM share one
// name, and any number without its own case, such as ENOSPC, becomes the general OSError.
std::string os_kind(int err) {
  switch (err) {
    case ENOENT: return "FileNotFoundError";
    case EEXIST: return "FileExistsError";
    case ENOTDIR: return "NotADirectoryError";
    case EISDIR: return "IsADirectoryError";
    case EACCES:
    case EPERM: return "PermissionError";
    default: return "OSError";
  }
}

// Runs a probe body and turns the engine's exceptions into error objects. An exception that
// matches none of the handlers leaves this function unchanged, so a caller that needs a new kind
// reported has to add it here.
template <class F>
Json guarded(F&& fn) {
  // Handlers are tried from top to bottom and the first match wins, so a type derived from another
  // one listed here must stand above its base or it would be reported under the base's kind.
  try {
    return fn();
  } catch (const engine::memory::code_recall::python::SyntaxError& e) {
    return error("SyntaxError", e.what());
  } catch (const w::UnicodeEncodeError& e) {
    return error("UnicodeEncodeError", e.what());
  } catch (const engine::ValueError& e) {
    return error("ValueError", e.what());
  } catch (const engine::TypeError& e) {
    return error("TypeError", e.what());
  } catch (const engine::RuntimeError& e) {
    return error("RuntimeError", e.what());
  } catch (const fs::filesystem_error& e) {
    // The code's value is read as an errno number. The path added is the first one the exception
    // carries, so for an operation on two paths the second appears at most in the message.
    Json out = error(os_kind(e.code().value()), e.what());
    out["path"] = e.path1().string();
    return out;
  }
}

// A plain text is taken as its own bytes and never decoded: "4a6f" gives four bytes, while {"hex":
// "4a6f"} gives the two bytes 0x4a 0x6f. The name is used only to say in a refusal which argument
// was wrong.
std::string bytes_arg(const Json& value, const std::string& name) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("hex") && value["hex"].is_string()) {
    const std::string hex = value["hex"];
    // The loop below takes two digits per byte, so "abc" would leave a lone last digit to be read
    // as a whole byte; it is refused here instead.
    if (hex.size() % 2) throw BadArgument(name + ": hex must have an even length");
    std::string out;
    // The cast keeps pairs from 80 to ff as single raw bytes, so the result may hold data that is
    // not UTF-8, as well as zero bytes. An empty hex text gives an empty string.
    for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  throw BadArgument(name + " must be a text or {\"hex\": ...}");
}

// The key, wiped when the call is done.
struct Key {
  std::string bytes;
  Key(const Json& args, const std::string& name) : bytes(bytes_arg(engine_probe::arg_value(args, name), name)) {}
  // Runs on every way out of the scope, including when guarded catches an exception thrown after
  // the key was built. OPENSSL_cleanse is used because a compiler may drop a plain memset on
  // memory that is about to be freed.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  // With copying deleted no move is generated either, so a Key stays in the scope that built it
  // and its bytes are wiped exactly there.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// Absent, null and non-text values are all refused in the same way, but an empty text passes. The
// contains test protects the const lookup that follows it.
std::string text_field(const Json& obj, const char* name) {
  if (!obj.contains(name) || !obj[name].is_string()) throw BadArgument(std::string(name) + " must be a text");
  return obj[name].get<std::string>();
}

// Checks only the JSON shape of a fact. Whether its kind, path or scope is acceptable is left to
// the engine, so that the probes can show the engine's own refusals.
w::WitnessFact fact_of(const Json& v) {
  if (!v.is_object()) throw BadArgument("a fact must be an object");
  w::WitnessFact fact;
  fact.fact_id = text_field(v, "fact_id");
  fact.kind = text_field(v, "kind");
  fact.path = text_field(v, "path");
  // Any JSON value is allowed here. A missing "expected" and an explicit null both end up as null,
  // so the two cannot be told apart afterwards.
  fact.expected = v.contains("expected") ? v["expected"] : Json();
  if (v.contains("scope") && !v["scope"].is_null()) fact.scope = text_field(v, "scope");
  return fact;
}

// Keeps the order of the list and lets duplicates and an empty list through to the engine. One
// malformed fact refuses the whole list.
std::vector<w::WitnessFact> facts_arg(const Json& args) {
  const Json& v = engine_probe::arg_value(args, "facts");
  if (!v.is_array()) throw BadArgument("facts must be a list");
  std::vector<w::WitnessFact> out;
  for (const auto& item : v) out.push_back(fact_of(item));
  return out;
}

// Rebuilds a receipt from its JSON form without checking any hash or signature, so altered
// receipts can reach the verifying probes and be judged there.
w::AppliedFactUseReceiptV1 receipt_arg(const Json& args) {
  const Json& v = engine_probe::arg_value(args, "receipt");
  if (!v.is_object()) throw BadArgument("receipt must be an object");
  w::AppliedFactUseReceiptV1 r;
  r.version = text_field(v, "version");
  r.event_id = text_field(v, "event_id");
  r.actor_principal_id = text_field(v, "actor_principal_id");
  r.relative_path = text_field(v, "relative_path");
  r.before_sha256 = text_field(v, "before_sha256");
  r.after_sha256 = text_field(v, "after_sha256");
  // The list may be empty, but a single entry that is not a text refuses the receipt.
  if (!v.contains("fact_ids") || !v["fact_ids"].is_array()) throw BadArgument("fact_ids must be a list");
  for (const auto& id : v["fact_ids"]) {
    if (!id.is_string()) throw BadArgument("fact_ids must be texts");
    r.fact_ids.push_back(id.get<std::string>());
  }
  r.facts_sha256 = text_field(v, "facts_sha256");
  r.witness_relative_path = text_field(v, "witness_relative_path");
  r.witness_sha256 = text_field(v, "witness_sha256");
  // The only field that may be missing: a receipt on its way to be signed has no signature yet.
  // When it is present it still has to be a text, so null is refused.
  r.signature = v.contains("signature") ? text_field(v, "signature") : "";
  return r;
}

// Answers null when the fact is accepted; a refusal shows up as the error object made by guarded.
engine_probe::ProbeRegistration r_validate("_validate_fact", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    w::_validate_fact(fact_of(engine_probe::arg_value(a, "fact")));
    return Json();
  });
});

engine_probe::ProbeRegistration r_render("render_witness_test", [](const Json& a, ProbeContext&) {
  return guarded([&] { return Json(w::render_witness_test(facts_arg(a))); });
});

// "enabled" is false unless the request sets it, so a test that expects files to be written has to
// ask for that explicitly.
engine_probe::ProbeRegistration r_write("write_witness_tests", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    return w::write_witness_tests(engine_probe::arg_string(a, "repo_root"), facts_arg(a),
                                  engine_probe::arg_bool(a, "enabled", false))
        .to_dict();
  });
});

// Takes the data through bytes_arg, so the hex form allows hashing bytes that no JSON text could
// carry.
engine_probe::ProbeRegistration r_sha("_sha", [](const Json& a, ProbeContext&) {
  return Json(w::_sha(bytes_arg(engine_probe::arg_value(a, "data"), "data")));
});

engine_probe::ProbeRegistration r_canonical("_canonical", [](const Json& a, ProbeContext&) {
  return guarded([&] { return Json(w::_canonical(engine_probe::arg_value(a, "value"))); });
});

// Answers only the length of the accepted key, so the key's bytes never appear in the probe's
// output.
engine_probe::ProbeRegistration r_key("_key", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    Key key(a, "authentication_key");
    return Json(w::_key(key.bytes).size());
  });
});

engine_probe::ProbeRegistration r_target("_target", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    return Json(w::_target(engine_probe::arg_string(a, "root"), engine_probe::arg_string(a, "relative_path")).string());
  });
});

engine_probe::ProbeRegistration r_safe_id("_safe_id", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    return Json(w::_safe_id(engine_probe::arg_string(a, "value"), engine_probe::arg_string(a, "name")));
  });
});

engine_probe::ProbeRegistration r_payload("_fact_payload", [](const Json& a, ProbeContext&) {
  return guarded([&] { return Json(w::_fact_payload(facts_arg(a))); });
});

// Success answers null. A file system failure comes back from guarded with its kind and the
// failing path.
engine_probe::ProbeRegistration r_atomic("_atomic_replace", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    w::_atomic_replace(engine_probe::arg_string(a, "path"), bytes_arg(engine_probe::arg_value(a, "raw"), "raw"));
    return Json();
  });
});

// Returns the whole receipt in the same field layout that receipt_arg reads, so the answer can be
// passed straight on as "receipt" to the two probes below.
engine_probe::ProbeRegistration r_sign("sign_applied_fact_use_receipt", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    Key key(a, "authentication_key");
    return w::sign_applied_fact_use_receipt(receipt_arg(a), key.bytes).to_dict();
  });
});

// Not wrapped in guarded: the answer is a plain true or false, and an exception thrown on the way
// is not turned into an error object here.
engine_probe::ProbeRegistration r_verify("verify_applied_fact_use_receipt", [](const Json& a, ProbeContext&) {
  Key key(a, "authentication_key");
  return Json(w::verify_applied_fact_use_receipt(receipt_arg(a), key.bytes));
});

// Like the probe above, but it also needs the repository root, because the receipt is judged
// against that repository. It too runs outside guarded.
engine_probe::ProbeRegistration r_matches("receipt_matches_repository", [](const Json& a, ProbeContext&) {
  Key key(a, "authentication_key");
  return Json(w::receipt_matches_repository(engine_probe::arg_string(a, "repo_root"), receipt_arg(a), key.bytes));
});

// A test seam's action: {"write": {relpath: text}, "delete": [relpath]}
// below the repository root.
std::function<void()> seam(const Json& args, const char* name) {
  // A missing name gives an empty std::function, which tests as false, and not a callback that
  // does nothing.
  if (!args.contains(name)) return {};
  const Json action = args[name];
  const fs::path root = engine_probe::arg_string(args, "repo_root");
  // Captured by value because the callback runs later, inside the edit, when the locals of this
  // function are gone.
  return [action, root] {
    // Writes come before deletes, so a path named in both ends up deleted. With {"write": {"a.py":
    // "x"}, "delete": ["a.py"]} the file is created and then removed.
    if (action.contains("write")) {
      for (const auto& [rel, text] : action["write"].items()) {
        // Binary mode writes the text byte for byte, which matters where hashes are taken over
        // file contents; trunc replaces an existing file instead of leaving its old tail. The
        // temporary stream closes at the end of the statement, so the file is complete before the
        // next step.
        std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << text.get<std::string>();
      }
    }
    if (action.contains("delete")) {
      for (const auto& rel : action["delete"]) fs::remove(root / rel.get<std::string>());
    }
  };
}

// "after_witness_write" and "before_verification" take a seam action.
engine_probe::ProbeRegistration r_edit("apply_edit_with_witness_tests", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    // Declared before the options and so destroyed after them: the bytes are wiped only once the
    // edit has returned and its answer has been built.
    Key key(a, "authentication_key");
    w::WitnessEditOptions options;
    options.expected_before_sha256 = engine_probe::arg_string(a, "expected_before_sha256");
    options.event_id = engine_probe::arg_string(a, "event_id");
    options.actor_principal_id = engine_probe::arg_string(a, "actor_principal_id");
    options.authentication_key = key.bytes;
    options.enabled = engine_probe::arg_bool(a, "enabled", false);
    // The two seams let a test change files in the middle of the edit, which no sequence of
    // separate probe calls could do.
    options.after_witness_write = seam(a, "after_witness_write");
    options.before_verification = seam(a, "before_verification");
    return w::apply_edit_with_witness_tests(engine_probe::arg_string(a, "repo_root"),
                                            engine_probe::arg_string(a, "relative_path"),
                                            bytes_arg(engine_probe::arg_value(a, "new_source"), "new_source"),
                                            facts_arg(a), options)
        .to_dict();
  });
});

// --- the facade ---------------------------------------------------------

engine::coding::ScrivanProduct product_arg(const Json& a) {
  // Left empty when the request has no config, so that the product picks its own defaults instead
  // of receiving a default-built record.
  std::optional<engine::memory::V6Config> config;
  if (auto given = engine_probe::arg_config(a, "config")) config = engine::memory::V6Config{*given};
  // Built anew for each request, so no change to a config carries over to the next one. The
  // changes below are made after the constructor has run, which therefore never sees them.
  engine::coding::ScrivanProduct product(config);
  if (a.contains("config_changes")) {
    // Applied over the constructed record, field by field.
    Json wrapped{{"config", a["config_changes"]}};
    // The changes are parsed by the same reader as a full config, which looks under the name
    // "config"; hence the wrapping. The result is a complete record, so it must not replace the
    // product's config as a whole.
    const auto changes = engine_probe::arg_config(wrapped, "config");
    // Copies only the fields the request names. With {"scrivan_witness_edits_on": false} that one
    // switch is overwritten, and product_profile and the rest keep their constructed values.
    for (const auto& [key, value] : a["config_changes"].items()) {
      for (const auto& field : engine::memory::runtime_fields()) {
        if (field.name != key) continue;
        // field.member is a variant of member pointers, one alternative for each field type;
        // visiting it copies the value with its own type and without a case per type.
        std::visit([&](auto member) { product.config.*member = (*changes).*member; }, field.member);
      }
    }
  }
  return product;
}

// Reads the config as it stands after any config_changes, so the answer shows the values that the
// facade's methods would run with.
Json switches(const engine::coding::ScrivanProduct& product) {
  return Json{{"product_profile", product.config.product_profile},
              {"scrivan_exact_test_context_on", product.config.scrivan_exact_test_context_on},
              {"scrivan_witness_edits_on", product.config.scrivan_witness_edits_on},
              {"scrivan_speculative_tests_on", product.config.scrivan_speculative_tests_on}};
}

// The index: inline under "index", or built from the coverage data file
// "data_file" over "coverage_root" (default `root`).
rti::RuntimeTestIndex index_from(const Json& a, const std::string& root) {
  // An inline index wins: when one is given, "data_file" is not read and "coverage_root" has no
  // effect.
  if (a.contains("index")) return engine_probe::runtime_index_arg(a);
  rti::BuildOptions options;
  options.coverage_root = engine_probe::arg_opt_string(a, "coverage_root").value_or(root);
  return rti::build_runtime_test_index(rti::CoverageDataFile(engine_probe::arg_string(a, "data_file")), options);
}

engine_probe::ProbeRegistration r_product("ScrivanProduct", [](const Json& a, ProbeContext&) {
  return guarded([&] { return switches(product_arg(a)); });
});

engine_probe::ProbeRegistration r_context("ScrivanProduct.resolve_test_context", [](const Json& a, ProbeContext&) {
  return guarded([&] {
    const engine::coding::ScrivanProduct product = product_arg(a);
    // The same root serves twice: as the default coverage root while the index is built, and as
    // the source root for the lookup.
    const std::string root = engine_probe::arg_string(a, "source_root");
    const rti::RuntimeTestIndex index = index_from(a, root);
    const rti::RuntimeTestContextDecision d =
        product.resolve_test_context(index, engine_probe::arg_string(a, "test_id"), root);
    Json payloads = Json::array();
    for (const auto& p : d.payloads) payloads.push_back({{"scope", p.scope}, {"source", p.source}, {"sha256", p.sha256}});
    return Json{{"status", d.status}, {"test_id", d.test_id}, {"payloads", payloads}, {"reason", d.reason},
                {"source_fingerprint", d.source_fingerprint}};
  });
});

// Unlike apply_edit_with_witness_tests, this probe takes neither "enabled" nor seams; a request
// can influence the switches only through "config" and "config_changes".
engine_probe::ProbeRegistration r_product_edit("ScrivanProduct.apply_edit_with_witnesses", [](const Json& a,
                                                                                            ProbeContext&) {
  return guarded([&] {
    const engine::coding::ScrivanProduct product = product_arg(a);
    Key key(a, "authentication_key");
    engine::coding::ScrivanEditArgs args;
    args.expected_before_sha256 = engine_probe::arg_string(a, "expected_before_sha256");
    args.event_id = engine_probe::arg_string(a, "event_id");
    args.actor_principal_id = engine_probe::arg_string(a, "actor_principal_id");
    args.authentication_key = key.bytes;
    return product
        .apply_edit_with_witnesses(engine_probe::arg_string(a, "repo_root"), engine_probe::arg_string(a, "relative_path"),
                                   bytes_arg(engine_probe::arg_value(a, "new_source"), "new_source"), facts_arg(a), args)
        .to_dict();
  });
});

engine_probe::ProbeRegistration r_product_run("ScrivanProduct.execute_speculative_tests", [](const Json& a,
                                                                                           ProbeContext&) {
  return guarded([&] {
    const engine::coding::ScrivanProduct product = product_arg(a);
    engine::coding::ScrivanSpeculativeArgs args;
    args.repo_root = engine_probe::arg_string(a, "repo_root");
    // Must stay a named local: args holds a plain pointer to it, which has to remain valid until
    // execute_speculative_tests returns.
    const rti::RuntimeTestIndex index = index_from(a, args.repo_root.string());
    args.index = &index;
    args.base_commit = engine_probe::arg_string(a, "base_commit");
    const Json& edits = engine_probe::arg_value(a, "edits");
    if (!edits.is_array()) throw BadArgument("edits must be a list of [path, payload]");
    for (const auto& edit : edits) {
      // An edit is a pair such as ["a.py", "x = 1"] or ["a.py", {"hex": "00ff"}]. The pairs are
      // appended in request order, and a path named twice stays as two entries.
      if (!edit.is_array() || edit.size() != 2 || !edit[0].is_string()) throw BadArgument("an edit is [path, payload]");
      args.edits.emplace_back(edit[0].get<std::string>(), bytes_arg(edit[1], "edit"));
    }
    args.sandbox_venv_root = engine_probe::arg_string(a, "sandbox_venv_root");
    // Without a timeout in the request the default held by the argument record applies.
    if (a.contains("timeout")) args.timeout = engine_probe::arg_number(a, "timeout");
    return product.execute_speculative_tests(args).to_dict();
  });
});

}  // namespace
