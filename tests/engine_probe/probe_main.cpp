/*
 * Reads requests from standard input, passes each to the registered function it names and prints
 * the answer. Functions enter the shared table in registry() through ProbeRegistration objects
 * before main runs. One ProbeContext, filled from the command line, lives for the whole loop, so
 * the database connection, the model turns and the decision script carry over from one request to
 * the next. The arg_ readers take typed values from a request and throw BadArgument, which the
 * loop turns into an answer, as it does other standard exceptions, so a failed request does not
 * end the run.
 */
#include "engine_probe/probe.hpp"

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/scripted_decision_client.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>
#include <type_traits>
#include <variant>

namespace engine_probe {

// A local static is built on the first call. ProbeRegistration objects in other source files may
// run before this file's statics, when a plain global could still be unbuilt.
std::map<std::string, ProbeFn>& registry() {
  static std::map<std::string, ProbeFn> table;
  return table;
}

ProbeRegistration::ProbeRegistration(const std::string& name, ProbeFn fn) {
  // Two files registering one name would leave it to the link order which
  // function a test reaches; refuse to start instead.
  if (!registry().emplace(name, std::move(fn)).second) {
    std::fprintf(stderr, "engine-probe: the function name '%s' is registered twice\n", name.c_str());
    std::abort();
  }
}

// Defined here, where ScriptedDecisionClient and Connection are complete types; the header only
// declares them, and the unique_ptr members could not be destroyed there.
ProbeContext::ProbeContext() = default;
ProbeContext::~ProbeContext() = default;

// Builds the client on the first call and gives the same one afterwards, so the script runs on
// across requests. The context keeps ownership; the caller must not delete the pointer.
engine::memory::bridges::DecisionClient* ProbeContext::decision_client() {
  if (decisions_path.empty()) return nullptr;
  if (decisions_) return decisions_.get();
  std::ifstream in(decisions_path);
  if (!in) throw BadArgument("cannot read the decisions file " + decisions_path);
  using testsupport::DecisionFailure;
  const std::map<std::string, DecisionFailure> kinds = {
      {"unavailable", DecisionFailure::unavailable},   {"contract", DecisionFailure::contract},
      {"key_error", DecisionFailure::key_error},       {"type_error", DecisionFailure::type_error},
      {"value_error", DecisionFailure::value_error},   {"runtime_error", DecisionFailure::runtime_error}};
  auto client = std::make_unique<testsupport::ScriptedDecisionClient>();
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const Json step = common::parse_json(line);
    // An object with a "fail" member is a failure whatever else it holds, while "unchecked" must
    // be the sole member. So {"unchecked": 1, "x": 2} goes to answer() as an ordinary result.
    if (step.is_object() && step.contains("fail")) {
      const auto kind = kinds.find(step["fail"].is_string() ? step["fail"].get<std::string>() : "");
      if (kind == kinds.end()) throw BadArgument("unknown decision failure in " + decisions_path);
      client->fail(kind->second);
    } else if (step.is_object() && step.size() == 1 && step.contains("unchecked")) {
      client->answer_unchecked(step["unchecked"]);
    } else {
      client->answer(step);
    }
  }
  // Stored only once the whole file has been read: a bad line throws before this, leaves
  // decisions_ null, and the next call starts the file again.
  decisions_ = std::move(client);
  return decisions_.get();
}

// Does not build the client, so the list stays empty until decision_client() has run, even with
// --decisions given. Inputs are held as text and parsed here to appear as nested JSON.
Json ProbeContext::decision_calls() const {
  Json out = Json::array();
  if (!decisions_) return out;
  for (const auto& call : decisions_->calls())
    out.push_back(Json{{"operation", call.operation}, {"input", common::parse_json(call.input)}});
  return out;
}

// One connection serves every call, so whatever a function leaves open on it, such as a
// transaction, is still there for the next request.
core::Connection& ProbeContext::db() {
  if (db_path.empty()) throw BadArgument("this function needs --db PATH");
  if (!db_) db_ = std::make_unique<core::Connection>(db_path);
  return *db_;
}

std::function<std::string(const std::string&)> ProbeContext::model() {
  auto record = [this](const std::string& prompt) {
    if (prompts_out_path.empty()) return;
    // Opened in append mode and closed for each prompt: the line is written before the model
    // answers, and prompts already in the file stay there.
    std::ofstream out(prompts_out_path, std::ios::app);
    out << common::dumps(Json{{"prompt", prompt}}) << '\n';
  };
  if (!model_script_path.empty()) {
    // The file is read once; later calls of model() go on from next_turn_. With three turns, a
    // request that uses two leaves the third for the next request.
    if (!turns_loaded_) {
      std::ifstream in(model_script_path);
      if (!in) throw BadArgument("cannot read --model " + model_script_path);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const Json row = common::parse_json(line);
        ScriptedTurn turn;
        if (row.contains("expect") && row["expect"].is_string()) turn.expect = row["expect"];
        if (row.contains("reply") && row["reply"].is_string()) turn.reply = row["reply"];
        if (row.contains("raise") && row["raise"].is_string()) turn.raise = row["raise"];
        if (row.contains("sleep") && row["sleep"].is_number()) turn.sleep_seconds = row["sleep"];
        if (row.contains("sql") && row["sql"].is_string()) turn.sql = row["sql"];
        turns_.push_back(std::move(turn));
      }
      turns_loaded_ = true;
    }
    // The returned function refers to this context and must not outlive it.
    return [this, record](const std::string& prompt) -> std::string {
      record(prompt);
      if (next_turn_ >= turns_.size()) throw std::runtime_error("model script exhausted");
      // The turn is used up before it is checked, so a prompt that fails `expect` still consumes
      // it, though its sql is not run.
      const ScriptedTurn& turn = turns_[next_turn_++];
      if (!turn.expect.empty() && prompt.find(turn.expect) == std::string::npos)
        throw std::runtime_error("model script: prompt does not contain " + turn.expect);
      // The order is sql, then sleep, then raise or reply. The second connection has committed and
      // is gone before the wait begins, and a turn with raise still does its sql and sleep first.
      if (turn.sql) {
        if (db_path.empty()) throw BadArgument("a model turn with sql needs --db PATH");
        core::Connection other(db_path);
        other.execute(*turn.sql);
        other.commit();
      }
      if (turn.sleep_seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(turn.sleep_seconds));
      if (turn.raise) throw std::runtime_error(*turn.raise);
      return turn.reply.value_or("");
    };
  }
  if (!ollama_url.empty()) {
    auto real = engine::memory::llm::make_llm_fn(engine::memory::LocalRuntimeConfig{}, ollama_url);
    return [real, record](const std::string& prompt) {
      record(prompt);
      return real(prompt);
    };
  }
  throw BadArgument("this function needs --model FILE or --ollama URL");
}

namespace {

// Gives a reference into args, valid only while args is. An explicit null counts as present here;
// the typed readers then refuse it, while arg_value hands it on.
const Json& require(const Json& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end()) throw BadArgument("missing argument: " + name);
  return *it;
}

}  // namespace

const Json& arg_value(const Json& args, const std::string& name) { return require(args, name); }

std::string arg_string(const Json& args, const std::string& name) {
  const Json& v = require(args, name);
  if (!v.is_string()) throw BadArgument("argument " + name + " must be a string");
  return v.get<std::string>();
}

std::optional<std::string> arg_opt_string(const Json& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadArgument("argument " + name + " must be a string or null");
  return it->get<std::string>();
}

double arg_number(const Json& args, const std::string& name) {
  const Json& v = require(args, name);
  if (!v.is_number()) throw BadArgument("argument " + name + " must be a number");
  return v.get<double>();
}

std::int64_t arg_int(const Json& args, const std::string& name) {
  const Json& v = require(args, name);
  if (!v.is_number_integer()) throw BadArgument("argument " + name + " must be an integer");
  return v.get<std::int64_t>();
}

bool arg_bool(const Json& args, const std::string& name, bool fallback) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw BadArgument("argument " + name + " must be a boolean");
  return it->get<bool>();
}

std::optional<engine::memory::LocalRuntimeConfig> arg_config(const Json& args, const std::string& name) {
  using engine::memory::LocalRuntimeConfig;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw BadArgument("argument " + name + " must be an object or null");
  LocalRuntimeConfig cfg;
  for (const auto& [key, value] : it->items()) {
    bool known = false;
    for (const auto& field : engine::memory::runtime_fields()) {
      if (field.name != key) continue;
      known = true;
      const auto wrong = [&] { return BadArgument(name + "." + key + " has the wrong type"); };
      // The field holds a pointer to a config member, and the visitor picks the check from that
      // member's type T. An integer is accepted for a real field, so 3 is stored as 3.0, but 3.5
      // is refused for an integer field. A boolean is not a number to nlohmann, so true fits only
      // a bool field.
      std::visit(
          [&](auto member) {
            using T = std::remove_reference_t<decltype(cfg.*member)>;
            if constexpr (std::is_same_v<T, bool>) {
              if (!value.is_boolean()) throw wrong();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              if (!value.is_number_integer()) throw wrong();
            } else if constexpr (std::is_same_v<T, double>) {
              if (!value.is_number()) throw wrong();
            } else {
              if (!value.is_string()) throw wrong();
            }
            cfg.*member = value.get<T>();
          },
          field.member);
    }
    if (!known) throw BadArgument(name + ": unknown field " + key);
  }
  return cfg;
}

}  // namespace engine_probe

namespace {

engine_probe::Json error_line(const std::string& kind, const std::string& message) {
  return engine_probe::Json{{"error", kind}, {"message", message}};
}

// Lists the registered names; handy for a test that checks its table covers them.
engine_probe::ProbeRegistration list_functions("_functions", [](const engine_probe::Json&,
                                                                engine_probe::ProbeContext&) {
  engine_probe::Json names = engine_probe::Json::array();
  for (const auto& [name, fn] : engine_probe::registry()) names.push_back(name);
  return names;
});

engine_probe::ProbeRegistration decision_calls("decision_calls", [](const engine_probe::Json&,
                                                                   engine_probe::ProbeContext& ctx) {
  return ctx.decision_calls();
});

int usage() {
  std::cerr << "usage: engine-probe [--db PATH] [--model FILE] [--prompts-out FILE] "
               "[--ollama URL] [--decisions FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  engine_probe::ProbeContext ctx;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (opt == "--db") ctx.db_path = value;
    else if (opt == "--model") ctx.model_script_path = value;
    else if (opt == "--prompts-out") ctx.prompts_out_path = value;
    else if (opt == "--ollama") ctx.ollama_url = value;
    else if (opt == "--decisions") ctx.decisions_path = value;
    else return usage();
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    engine_probe::Json answer;
    try {
      engine_probe::Json call;
      // Parsed in a try of its own so that a syntax error is answered as bad_json and not as
      // exception. A null answer afterwards means that parsing worked.
      try {
        call = common::parse_json(line);
      } catch (const std::exception& e) {
        answer = error_line("bad_json", e.what());
      }
      if (answer.is_null()) {
        if (!call.is_object() || !call.contains("fn") || !call["fn"].is_string()) {
          answer = error_line("bad_request", "each line must be an object with a string \"fn\"");
        } else {
          const std::string name = call["fn"];
          auto it = engine_probe::registry().find(name);
          if (it == engine_probe::registry().end()) {
            answer = error_line("unknown_function", name);
          } else {
            answer = it->second(call, ctx);
          }
        }
      }
    } catch (const engine_probe::BadArgument& e) {
      answer = error_line("bad_argument", e.what());
    } catch (const std::exception& e) {
      // The engine's typed errors keep their kind where a function maps them;
      // anything else is reported by message.
      answer = error_line("exception", e.what());
    }
    std::string text;
    try {
      text = common::dumps(answer);
    } catch (const std::exception& e) {
      // A result may hold something the encoder refuses; the request then still gets a line, of
      // kind unencodable_result.
      text = common::dumps(error_line("unencodable_result", e.what()));
    }
    // Flushed per line, because a caller that waits for each answer before sending the next
    // request would otherwise hang on buffered output.
    std::cout << text << '\n' << std::flush;
  }
  return 0;
}
