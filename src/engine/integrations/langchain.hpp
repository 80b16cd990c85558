// A retriever for agent frameworks over the governed conversational
// retrieval: the identity scope is fixed when the retriever is built and
// never taken from a prompt, an abstaining or incomplete packet yields no
// documents unless asked for, and every document carries the packet's audit
// contract in its metadata. Ranking, scoping and abstention stay in the
// retrieval function.
//
// The framework side is reduced to what the retriever relies on: a base with
// a synchronous and an asynchronous retrieval hook, and a document of text
// and ordered metadata.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::integrations::langchain {

using Packet = nlohmann::ordered_json;

/// A framework document: the text and its metadata, keys in order.
struct Document {
  std::string page_content;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  bool operator==(const Document&) const = default;
};

/// The framework's retriever base: the two hooks it calls.
class BaseRetriever {
 public:
  virtual ~BaseRetriever() = default;
  /// `query` none counts as empty.
  virtual std::vector<Document> _get_relevant_documents(const std::optional<std::string>& query) const = 0;
  virtual std::future<std::vector<Document>> _aget_relevant_documents(
      const std::optional<std::string>& query) const = 0;
};

/// Takes the named arguments as one object ("query", "tenant_id",
/// "project_id", "subject_principal_id", "query_type", "channel_id",
/// "actor_principal_id", "observed_before") and returns the packet.
using RetrieveFn = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& kwargs)>;

/// The production retrieval: `tool_retrieve_context` with exactly the named
/// arguments given (it reads the core's database).
nlohmann::ordered_json _production_retrieve(const nlohmann::ordered_json& kwargs);

/// The retriever's fields by name; an empty `retrieve_fn` is the production
/// retrieval.
struct RetrieverFields {
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string channel_id;
  std::string actor_principal_id;
  std::string observed_before;
  std::string query_type = "auto";
  bool require_complete = true;
  bool return_abstentions = false;
  RetrieveFn retrieve_fn;
};

class QuillmereRetriever : public BaseRetriever {
 public:
  /// Trims the text fields. ValueError when a scope field is empty after
  /// trimming, naming each such field with "identity scope fields must not
  /// be empty".
  explicit QuillmereRetriever(RetrieverFields fields);

  const RetrieverFields& fields() const { return fields_; }

  /// Fetches on the caller's thread; an empty list or one document.
  std::vector<Document> _get_relevant_documents(const std::optional<std::string>& query) const override;
  /// Fetches on the shared worker pool; the documents are built when the
  /// future is read, on the reading thread. Same results and errors.
  std::future<std::vector<Document>> _aget_relevant_documents(
      const std::optional<std::string>& query) const override;

  /// ValueError "query must not be empty" for a blank or absent query (the
  /// retrieval is not called); TypeError "Quillmere retrieval must return a
  /// mapping packet"; the retrieval's own errors unchanged.
  Packet _packet(const std::optional<std::string>& query) const;
  /// Empty for an abstaining packet, or an incomplete one while
  /// `require_complete`, unless `return_abstentions`; else one document.
  std::vector<Document> _documents(const Packet& packet) const;
  Document _document(const Packet& packet) const;

 private:
  RetrieverFields fields_;
};

/// A retriever over the scope, with any further fields as given.
QuillmereRetriever create_retriever(const std::string& tenant_id, const std::string& project_id,
                                    const std::string& subject_principal_id, RetrieverFields other = {});

}  // namespace engine::integrations::langchain
