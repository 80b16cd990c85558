/*
 * Wraps a retrieval function as a framework retriever whose scope comes from its fields, not from
 * the query. Both hooks take the same two steps: _packet validates the query and fetches, then
 * _documents decides whether the packet may be shown and has _document build the result. The
 * synchronous hook runs both steps on the calling thread, while the asynchronous one fetches on
 * the worker pool and builds on the reader's thread. The retriever is not changed after
 * construction, so the two hooks share no mutable state of its own.
 */
#include "engine/integrations/langchain.hpp"

#include <memory>

#include "common/net/background.hpp"
#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/mcp_tools/retrieval_tool.hpp"

namespace engine::integrations::langchain {

using Json = nlohmann::ordered_json;

// Looks the arguments up by name and passes them by position, so the order here must match
// tool_retrieve_context. A missing name or a value that is not a string throws from the JSON
// library.
nlohmann::ordered_json _production_retrieve(const nlohmann::ordered_json& kwargs) {
  const auto text = [&](const char* name) { return kwargs.at(name).get<std::string>(); };
  return engine::mcp_tools::tool_retrieve_context(text("query"), text("tenant_id"), text("project_id"),
                                                  text("subject_principal_id"), text("query_type"),
                                                  text("channel_id"), text("actor_principal_id"),
                                                  text("observed_before"));
}

namespace {

void trim(std::string& field) { field = std::string(common::strip(field)); }

bool truth(const Packet& packet, const char* key) {
  const auto it = packet.find(key);
  return it != packet.end() && common::is_set(*it);
}

// The fallback stands in only for an absent key. An entry that is present but null or empty is
// returned as it is.
Json entry(const Packet& packet, const char* key, const Json& fallback) {
  const auto it = packet.find(key);
  return it == packet.end() ? fallback : *it;
}

// A new list of the entry's elements; empty when the entry has no truth.
Json list(const Packet& packet, const char* key) {
  Json out = Json::array();
  if (!truth(packet, key)) return out;
  const Json& value = packet.at(key);
  // An object contributes its keys and a scalar becomes a single element: {"a":1,"b":2} gives
  // ["a","b"], and "x" gives ["x"].
  if (value.is_object()) {
    for (const auto& [key, ignored] : value.items()) out.push_back(key);
  } else if (value.is_array()) {
    for (const auto& element : value) out.push_back(element);
  } else {
    out.push_back(value);
  }
  return out;
}

}  // namespace

QuillmereRetriever::QuillmereRetriever(RetrieverFields fields) : fields_(std::move(fields)) {
  std::string refused;
  // Goes through all three scope fields before throwing, so one error names every empty one. A
  // blank tenant_id and project_id give two messages joined by "; ". The pointers lead into
  // fields_, so the trimmed values are the ones kept.
  for (auto [name, field] : {std::pair<const char*, std::string*>{"tenant_id", &fields_.tenant_id},
                             {"project_id", &fields_.project_id},
                             {"subject_principal_id", &fields_.subject_principal_id}}) {
    trim(*field);
    if (field->empty()) {
      if (!refused.empty()) refused += "; ";
      refused += std::string(name) + ": identity scope fields must not be empty";
    }
  }
  if (!refused.empty()) throw ValueError(refused);
  // These fields may be empty after trimming and are passed on that way.
  for (std::string* field : {&fields_.channel_id, &fields_.actor_principal_id, &fields_.observed_before,
                             &fields_.query_type})
    trim(*field);
  if (!fields_.retrieve_fn) fields_.retrieve_fn = _production_retrieve;
}

// The query text fills only the "query" argument, so nothing written in a prompt can change the
// scope arguments. actor_principal_id goes out as configured, even when empty.
Packet QuillmereRetriever::_packet(const std::optional<std::string>& query) const {
  const std::string text(common::strip(query.value_or("")));
  if (text.empty()) throw ValueError("query must not be empty");
  Json kwargs;
  kwargs["query"] = text;
  kwargs["tenant_id"] = fields_.tenant_id;
  kwargs["project_id"] = fields_.project_id;
  kwargs["subject_principal_id"] = fields_.subject_principal_id;
  kwargs["query_type"] = fields_.query_type;
  kwargs["channel_id"] = fields_.channel_id;
  kwargs["actor_principal_id"] = fields_.actor_principal_id;
  kwargs["observed_before"] = fields_.observed_before;
  Packet packet = fields_.retrieve_fn(kwargs);
  if (!packet.is_object()) throw TypeError("Quillmere retrieval must return a mapping packet");
  return packet;
}

// A packet without "complete" counts as incomplete. With the default fields an empty packet {}
// therefore yields no document; with return_abstentions set it yields one, whose metadata shows
// quillmere_complete false.
std::vector<Document> QuillmereRetriever::_documents(const Packet& packet) const {
  const bool abstains = truth(packet, "abstain");
  const bool incomplete = fields_.require_complete && !truth(packet, "complete");
  if ((abstains || incomplete) && !fields_.return_abstentions) return {};
  return {_document(packet)};
}

Document QuillmereRetriever::_document(const Packet& packet) const {
  Json scope;
  scope["tenant_id"] = fields_.tenant_id;
  scope["project_id"] = fields_.project_id;
  scope["subject_principal_id"] = fields_.subject_principal_id;
  scope["channel_id"] = fields_.channel_id;
  // Without a separate actor the subject is recorded as the actor, so this value can differ from
  // the empty one sent to the retrieval.
  scope["actor_principal_id"] =
      fields_.actor_principal_id.empty() ? fields_.subject_principal_id : fields_.actor_principal_id;
  scope["observed_before"] = fields_.observed_before;
  Document doc;
  Json& m = doc.metadata;
  m["quillmere_scope"] = std::move(scope);
  m["quillmere_packet_hash"] = entry(packet, "packet_hash", "");
  m["quillmere_authority"] = entry(packet, "authority", "");
  m["quillmere_category"] = entry(packet, "category", "");
  m["quillmere_query_shape"] = entry(packet, "query_shape", "");
  m["quillmere_retrieval_route"] = entry(packet, "retrieval_route", "");
  m["quillmere_query_type_hint"] = entry(packet, "query_type_hint", fields_.query_type);
  m["quillmere_query_type_hint_mismatch"] = truth(packet, "query_type_hint_mismatch");
  m["quillmere_complete"] = truth(packet, "complete");
  m["quillmere_abstain"] = truth(packet, "abstain");
  m["quillmere_answer_policy"] = entry(packet, "answer_policy", "");
  m["quillmere_required_evidence_slots"] = list(packet, "required_evidence_slots");
  m["quillmere_covered_evidence_slots"] = list(packet, "covered_evidence_slots");
  m["quillmere_missing_evidence_slots"] = list(packet, "missing_evidence_slots");
  m["quillmere_citations"] = list(packet, "citations");
  m["quillmere_ranker_version"] = entry(packet, "ranker_version", "");
  m["quillmere_packer_version"] = entry(packet, "packer_version", "");
  // Without a usable context the document keeps empty page_content but still carries its metadata.
  // A context that is not a string is written out as JSON text.
  if (truth(packet, "context")) {
    const Json& context = packet.at("context");
    doc.page_content = context.is_string() ? context.get<std::string>() : context.dump();
  }
  return doc;
}

std::vector<Document> QuillmereRetriever::_get_relevant_documents(const std::optional<std::string>& query) const {
  return _documents(_packet(query));
}

std::future<std::vector<Document>> QuillmereRetriever::_aget_relevant_documents(
    const std::optional<std::string>& query) const {
  // Held by shared_ptr so that the promise lives until the pool task has run, even if the caller
  // drops the returned future first.
  auto fetched = std::make_shared<std::promise<Packet>>();
  std::shared_future<Packet> packet = fetched->get_future().share();
  // The fetch runs on the pool with a copy of the fields, so the future may
  // outlive this retriever.
  auto self = std::make_shared<const QuillmereRetriever>(*this);
  // retrieve_fn runs on a pool thread here, so whatever it refers to must still be alive then and
  // bear concurrent calls.
  common::net::post_work([self, fetched, query] {
    try {
      fetched->set_value(self->_packet(query));
    } catch (...) {
      // Carries the error to the reader, where packet.get() throws it again; otherwise it would
      // escape into the pool's thread.
      fetched->set_exception(std::current_exception());
    }
  });
  // A deferred future never becomes ready by itself: wait_for returns future_status::deferred, so
  // callers must use get() or wait() rather than poll. The fetch is already under way regardless.
  return std::async(std::launch::deferred, [self, packet] { return self->_documents(packet.get()); });
}

QuillmereRetriever create_retriever(const std::string& tenant_id, const std::string& project_id,
                                    const std::string& subject_principal_id, RetrieverFields other) {
  // The three arguments overwrite any scope set in other; the constructor then trims and checks
  // them.
  other.tenant_id = tenant_id;
  other.project_id = project_id;
  other.subject_principal_id = subject_principal_id;
  return QuillmereRetriever(std::move(other));
}

}  // namespace engine::integrations::langchain
