// Candidate extraction: the facts and triple operations over the scripted or
// real model (ctx.model()), and the reader's helpers on their own. Each
// answers {"result": ..., "warnings": [...]}, the warnings being what the
// extractor's logger wrote during the call ("warning <message>"), so that a
// caller sees the retries and failures the operation reported.
#include "engine_probe/probe.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include "common/logging.hpp"
#include "engine/memory/facts/fact_ingest/extractor.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using namespace engine::memory::fact_ingest;

// Collects the extractor logger's records while it lives.
class Warnings {
 public:
  Warnings() : logger_(common::named_logger(EXTRACTOR_LOGGER)),
               sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~Warnings() { std::erase(logger_->sinks(), sink_); }
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;

  Json lines() const {
    Json out = Json::array();
    for (auto line : sink_->last_formatted()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      out.push_back(line);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

Json candidate_json(const CandidateFact& c) {
  return Json{{"text", c.text},           {"type", c.type},
              {"importance", c.importance}, {"entities", c.entities},
              {"valid_from", c.valid_from}, {"is_revert", c.is_revert},
              {"unverified", c.unverified}, {"world", c.world}};
}

Json triple_json(const Triple& t) {
  return Json{{"subject", t.subject}, {"relation", t.relation}, {"object", t.object}};
}

template <typename T, typename F>
Json list_json(const std::vector<T>& items, F to_json) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Runs `op` with the warnings it logs collected; its result under "result".
template <typename Op>
Json reported(Op op) {
  Warnings warnings;
  Json result = op();
  return Json{{"result", std::move(result)}, {"warnings", warnings.lines()}};
}

engine_probe::ProbeRegistration extract_facts_fn("extract_facts", [](const Json& args, ProbeContext& ctx) {
  const auto text = engine_probe::arg_string(args, "chunk_text");
  const auto cfg = engine_probe::arg_config(args);
  const auto llm = ctx.model();
  return reported([&] { return list_json(extract_facts(text, llm, cfg ? &*cfg : nullptr), candidate_json); });
});

engine_probe::ProbeRegistration extract_triple_fn("extract_triple", [](const Json& args, ProbeContext& ctx) {
  const auto text = engine_probe::arg_string(args, "text");
  const auto cfg = engine_probe::arg_config(args);
  const auto llm = ctx.model();
  return reported([&] {
    const auto triple = extract_triple(text, llm, cfg ? &*cfg : nullptr);
    return triple ? triple_json(*triple) : Json();
  });
});

// The two multi-triple operations take the same arguments.
using MultiTriples = std::vector<Triple> (*)(const std::string&, const engine::memory::llm::LLMFn&,
                                             const engine::memory::LocalRuntimeConfig*);
engine_probe::ProbeFn multi_triples(MultiTriples op) {
  return [op](const Json& args, ProbeContext& ctx) {
    const auto text = engine_probe::arg_string(args, "text");
    const auto cfg = engine_probe::arg_config(args);
    const auto llm = ctx.model();
    return reported([&] { return list_json(op(text, llm, cfg ? &*cfg : nullptr), triple_json); });
  };
}

engine_probe::ProbeRegistration extract_triples_fn("extract_triples", multi_triples(&extract_triples));
engine_probe::ProbeRegistration extract_nl_triples_fn("extract_nl_triples", multi_triples(&extract_nl_triples));

// The reader's helpers take the reply text ("raw", null allowed) or one
// facts element ("raw_fact", any JSON value; only an object can pass).
engine_probe::ProbeRegistration coerce_json_fn("_coerce_json", [](const Json& args, ProbeContext&) {
  const auto raw = engine_probe::arg_opt_string(args, "raw");
  return reported([&] { return _coerce_json(raw).value_or(Json()); });
});

engine_probe::ProbeRegistration parse_triples_fn("_parse_triples", [](const Json& args, ProbeContext&) {
  const auto raw = engine_probe::arg_opt_string(args, "raw");
  return reported([&] { return list_json(_parse_triples(raw), triple_json); });
});

engine_probe::ProbeRegistration validate_fn("_validate", [](const Json& args, ProbeContext&) {
  const Json& raw_fact = engine_probe::arg_value(args, "raw_fact");
  if (!raw_fact.is_object()) throw engine_probe::BadArgument("argument raw_fact must be an object");
  return reported([&] {
    const auto candidate = _validate(raw_fact);
    return candidate ? candidate_json(*candidate) : Json();
  });
});

}  // namespace
