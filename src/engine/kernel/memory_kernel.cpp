/*
 * Forwards each public call of MemoryKernel to the KernelCore held in `core_`, so the installed
 * header can leave that class merely declared. Arguments go in as given, except where the core
 * expects another form: an envelope is parsed from its text and a file change becomes an event.
 * Results come back through the small converters at the top wherever the core's type is not part
 * of the public interface. No lock is taken and no state is kept here beyond `core_`, so ordering
 * and locking are the core's concern.
 */
#include "engine/kernel/memory_kernel.hpp"

#include "engine/ingest/schema_v0.hpp"
#include "engine/kernel/kernel_core.hpp"

namespace engine::kernel {

namespace ca = memory::change_awareness;
namespace si = memory::state_index;

namespace {

// Copies field by field, so a member added to FileChange reaches the core only once it is copied
// here too. The path is passed on exactly as reported.
ca::FileChangeEvent event_of(const FileChange& change) {
  ca::FileChangeEvent event;
  event.path = change.path;
  // Reading an empty optional would be undefined, so an absent timestamp leaves the event's own
  // default in place.
  if (change.timestamp) event.timestamp = *change.timestamp;
  event.change_type = change.change_type;
  event.git_sha = change.git_sha;
  event.symbols_mutated = change.symbols_mutated;
  event.scope_precise = change.scope_precise;
  event.dep_graph = change.dep_graph;
  event.change_class = change.change_class;
  event.propagate_to_callers = change.propagate_to_callers;
  return event;
}

// The braces fill ChainReport by position, so this list must follow the order in which its members
// are declared.
ChainReport chain_of(const ingest::ChainReport& report) {
  return ChainReport{report.ok, report.count, report.head, report.broken_at};
}

// Takes the decision apart through its accessors. `status` is copied verbatim because
// AnswerDecision::fired() compares that text with "certified".
AnswerDecision answer_of(const memory::certified::AnswerProgramDecision& decision) {
  AnswerDecision out;
  out.status = decision.status();
  out.answer = decision.answer();
  out.reason = decision.reason();
  // Without a plan `plan_json` stays absent, which callers can tell apart from a plan that
  // serialises to an empty object.
  if (decision.plan()) out.plan_json = decision.plan()->dump();
  out.support_ids = decision.support_ids();
  out.certificate_reasons = decision.certificate_reasons();
  return out;
}

// Filled by position as well. `event_id` and `event_version` have the same integer type, so
// swapping them would still compile and silently exchange the two numbers.
StateAppendResult append_of(const si::AppendResult& result) {
  return StateAppendResult{result.event_id, result.event_version, result.event_hash, result.resolution,
                           result.replayed};
}

}  // namespace

// The core does the opening. If its constructor throws, no MemoryKernel exists and the destructor
// does not run.
MemoryKernel::MemoryKernel(const std::string& db_path, KernelOptions options)
    : core_(std::make_unique<KernelCore>(db_path, std::move(options))) {}

// Takes ownership of a core that is already built; private, and used by for_product().
MemoryKernel::MemoryKernel(std::unique_ptr<KernelCore> core) : core_(std::move(core)) {}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// KernelCore type, which the header only declares.
MemoryKernel::~MemoryKernel() = default;

std::unique_ptr<MemoryKernel> MemoryKernel::for_product(const std::string& db_path, std::optional<std::string> product,
                                                        KernelOptions options) {
  // std::make_unique cannot reach the private constructor, hence the plain `new`, whose result is
  // owned at once. If building the core throws, the language frees the allocation.
  return std::unique_ptr<MemoryKernel>(
      new MemoryKernel(KernelCore::for_product(db_path, std::move(product), std::move(options))));
}

// The text is parsed while the argument is evaluated, so an envelope that does not validate throws
// before the core's ingest is entered.
ingest::IngestAck MemoryKernel::ingest(const std::string& envelope_json) {
  return core_->ingest(ingest::IngestEnvelope::from_json_text(envelope_json));
}

AssertResult MemoryKernel::assert_value(const std::string& project_id, const std::string& subject,
                                        const std::string& relation, const std::string& object,
                                        const AssertOptions& options) {
  return core_->assert_value(project_id, subject, relation, object, options);
}

// The event is a temporary built for this one call.
FileChangedResult MemoryKernel::file_changed(const std::string& project_id, const FileChange& change) {
  return core_->file_changed(project_id, event_of(change));
}

// `core_` is kept and not reset, so a call made after closing still reaches a live core object and
// not a null pointer.
void MemoryKernel::close() { core_->close(); }

// An absent `llm_fn` is passed on as absent, which leaves the choice of the fallback producer to
// the core. The core's report object is turned into JSON here.
nlohmann::ordered_json MemoryKernel::ingest_answer_program_session(const std::string& project_id,
                                                                   const std::string& raw_text,
                                                                   const std::string& t_occurred,
                                                                   std::optional<LLMFn> llm_fn) {
  return core_->ingest_answer_program_session(project_id, raw_text, t_occurred, std::move(llm_fn)).to_json();
}

AnswerDecision MemoryKernel::answer_program(const std::string& project_id, const std::string& question,
                                            const AnswerProgramLaneOptions& options) {
  return answer_of(core_->answer_program(project_id, question, options));
}

memory::query_router::FreeFormDisagreementDecision MemoryKernel::assess_free_form_answer_disagreement(
    const std::string& primary_answer, const std::string& alternate_answer, std::optional<std::string> question,
    memory::query_router::SemanticEvidenceProvider evidence_provider) const {
  return core_->assess_free_form_answer_disagreement(primary_answer, alternate_answer, std::move(question),
                                                     std::move(evidence_provider));
}

StateAppendResult MemoryKernel::ingest_state_event(const si::StateEvent& event, bool enforce_membership) {
  return append_of(core_->ingest_state_event(event, enforce_membership));
}

// Keeps the core's order: the result at index i is converted from the core's result at index i. If
// the core throws, the caller gets the exception and no partial list.
std::vector<StateAppendResult> MemoryKernel::ingest_state_events(const std::vector<si::StateEvent>& events,
                                                                 bool enforce_membership) {
  std::vector<StateAppendResult> out;
  for (const si::AppendResult& result : core_->ingest_state_events(events, enforce_membership))
    out.push_back(append_of(result));
  return out;
}

si::StateResolution MemoryKernel::current_state(const StateQuery& query) {
  return core_->current_state(query);
}

si::StateResolution MemoryKernel::state_as_of(const StateQuery& query, const std::string& valid_at,
                                              const std::optional<std::string>& known_at) {
  return core_->state_as_of(query, valid_at, known_at);
}

std::vector<nlohmann::ordered_json> MemoryKernel::state_history(const StateQuery& query) {
  return core_->state_history(query);
}

// The core returns typed records for this lane, so they become JSON here, whereas state_history()
// already receives maps from the core.
std::vector<nlohmann::ordered_json> MemoryKernel::state_surface_evidence(const std::string& tenant_id,
                                                                         const std::string& project_id,
                                                                         const std::string& subject_principal_id,
                                                                         const std::string& namespace_,
                                                                         const std::string& channel_id,
                                                                         bool enforce_membership) {
  std::vector<nlohmann::ordered_json> out;
  for (const si::SurfaceEvidenceRecord& record : core_->state_surface_evidence(
           tenant_id, project_id, subject_principal_id, namespace_, channel_id, enforce_membership))
    out.push_back(record.to_json());
  return out;
}

std::optional<nlohmann::ordered_json> MemoryKernel::query(const std::string& project_id,
                                                          std::optional<std::string> query_text,
                                                          std::optional<std::string> as_of) {
  return core_->query(project_id, std::move(query_text), std::move(as_of));
}

std::optional<nlohmann::ordered_json> MemoryKernel::current_value(const std::string& project_id,
                                                                  const std::string& subject,
                                                                  const std::string& relation,
                                                                  const std::string& world) {
  return core_->current_value(project_id, subject, relation, world);
}

std::vector<nlohmann::ordered_json> MemoryKernel::as_of(const std::string& project_id, const std::string& t,
                                                        std::optional<std::string> subject,
                                                        std::optional<std::string> relation, bool belief) {
  return core_->as_of(project_id, t, std::move(subject), std::move(relation), belief);
}

// Returns a reference, not a copy, so a caller that needs the report after the kernel is gone must
// copy it first.
const StartupRecovery& MemoryKernel::startup_recovery() const { return core_->startup_recovery(); }

std::optional<ingest::IngestAck> MemoryKernel::ack(const std::string& envelope_id) { return core_->ack(envelope_id); }

ChainReport MemoryKernel::verify_chain(const std::string& project_id) {
  return chain_of(core_->verify_chain(project_id));
}

nlohmann::ordered_json MemoryKernel::stats(const std::string& project_id) { return core_->stats(project_id); }

}  // namespace engine::kernel
