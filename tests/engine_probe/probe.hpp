// The engine probe: the one test-only program through which the engine's
// pure and database operations are exercised from outside the library.
//
// Protocol: JSON lines `{"fn": name, ...args}` on standard input, one JSON
// result line each on standard output. Bad input (not JSON, no "fn", an
// unknown name, a missing or ill-typed argument, an exception raised by the
// function) answers `{"error": kind, "message": ...}` and the next line is
// still read.
//
// Functions live in `fns_<area>.cpp` files beside this one, each registering
// its names with a static `ProbeRegistration`. Names are the engine's own
// (the reference's backticked names).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/memory/config.hpp"

namespace core {
class Connection;
}
namespace testsupport {
class ScriptedDecisionClient;
}
namespace engine::memory::bridges {
class DecisionClient;
}

namespace engine_probe {

using Json = nlohmann::ordered_json;

/// Raised by a function for an argument it cannot use; answered as
/// {"error": "bad_argument", "message": ...}.
class BadArgument : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// One scripted model turn (`--model FILE`): the reply is given when the
/// prompt contains `expect` (empty: any prompt); `raise` throws with that
/// text; `sleep` waits that many seconds before the reply; `sql` is one
/// statement run and committed on a second connection to --db when the turn
/// is taken (another writer changing the ledger while the model runs).
struct ScriptedTurn {
  std::string expect;
  std::optional<std::string> reply;
  std::optional<std::string> raise;
  std::optional<std::string> sql;
  double sleep_seconds = 0.0;
};

/// What the command line gave the probe, shared by every call.
class ProbeContext {
 public:
  std::string db_path;            // --db
  std::string model_script_path;  // --model
  std::string prompts_out_path;   // --prompts-out
  std::string ollama_url;         // --ollama
  std::string decisions_path;     // --decisions

  /// The database named by --db, opened on first use. Throws BadArgument
  /// when no --db was given.
  core::Connection& db();

  /// A model function for operations that call a model: the script of
  /// --model (turns taken in order, each matched against its `expect`), or
  /// the real client at --ollama. Every prompt is appended to
  /// --prompts-out as one JSON line {"prompt": ...}. Throws BadArgument when
  /// neither option was given.
  std::function<std::string(const std::string&)> model();

  /// The scripted decision client of --decisions, whose file holds one
  /// JSON line per decision, in order: the result to answer, or
  /// {"fail": kind} (kind: unavailable, contract, key_error, type_error,
  /// value_error, runtime_error), or {"unchecked": result}, answered
  /// without the operation's contract check. Null without the option: bridges then
  /// build their default client, this machine's decision engine.
  engine::memory::bridges::DecisionClient* decision_client();
  /// Every decision the scripted client was asked, in order:
  /// {"operation", "input"}; empty without --decisions.
  Json decision_calls() const;

  ProbeContext();
  ~ProbeContext();

 private:
  std::unique_ptr<testsupport::ScriptedDecisionClient> decisions_;
  std::unique_ptr<core::Connection> db_;
  std::vector<ScriptedTurn> turns_;
  std::size_t next_turn_ = 0;
  bool turns_loaded_ = false;
};

using ProbeFn = std::function<Json(const Json& args, ProbeContext& ctx)>;

/// Every registered function by name.
std::map<std::string, ProbeFn>& registry();

/// Registers `fn` under `name` at static initialisation.
struct ProbeRegistration {
  ProbeRegistration(const std::string& name, ProbeFn fn);
};

// Argument readers: throw BadArgument naming the argument when it is
// missing or of the wrong type.
std::string arg_string(const Json& args, const std::string& name);
std::optional<std::string> arg_opt_string(const Json& args, const std::string& name);
double arg_number(const Json& args, const std::string& name);
std::int64_t arg_int(const Json& args, const std::string& name);
bool arg_bool(const Json& args, const std::string& name, bool fallback);
const Json& arg_value(const Json& args, const std::string& name);

/// An optional embedding function from the argument "vectors" (text ->
/// list of reals, or the text "raise" for an embedding that fails); a text
/// missing from it embeds to nothing; absent or null gives no function.
std::function<std::optional<std::vector<double>>(const std::string&)> arg_vectors(const Json& args);

/// An optional configuration record: absent or null gives nullopt; an
/// object gives the defaults with each member naming a field set from it
/// (a bool, integer, number or text as the field's type needs). An unknown
/// field or a value of the wrong type is a BadArgument.
std::optional<engine::memory::LocalRuntimeConfig> arg_config(const Json& args,
                                                                   const std::string& name = "config");

}  // namespace engine_probe
