// The prompt templates of the model-driven extraction, kept as versioned
// text files beside the program (resources/prompts/) so that a template can
// be changed, reviewed and compared without touching code.
//
// A template name is a file name relative to the template directory. Its
// text is the whole file as UTF-8 with CR LF and lone CR turned into LF (a
// byte-order mark is kept). When the named file is not a regular file and the
// name's last suffix is exactly ".md", the sibling with ".prompt" in its
// place is read instead ("extract_v1.md" -> "extract_v1.prompt").
//
// Every successful load is cached under the name exactly as passed, for the
// life of the loader: a file edited after its first load keeps returning the
// old text. A failed load caches nothing, so a later call tries again.
// Thread-safe: two threads that miss at once may both read the file.
#pragma once

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "engine/errors.hpp"

namespace engine::memory::llm {

/// A template file is not valid UTF-8.
class PromptDecodeError : public UnicodeDecodeError {
 public:
  using UnicodeDecodeError::UnicodeDecodeError;
};

class PromptLoader {
 public:
  explicit PromptLoader(std::filesystem::path directory);
  PromptLoader(const PromptLoader&) = delete;
  PromptLoader& operator=(const PromptLoader&) = delete;

  /// The template's text. Throws std::filesystem::filesystem_error when the
  /// file (and, for ".md", its ".prompt" sibling) cannot be read, with the
  /// system's error (file not found: ENOENT), and PromptDecodeError.
  std::string load_prompt(const std::string& name);
  /// Lowercase hex SHA-256 of the UTF-8 text that load_prompt returns.
  std::string prompt_hash(const std::string& name);

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  std::mutex mutex_;  // guards cache_ only; files are read outside it
  std::unordered_map<std::string, std::string> cache_;
};

/// The process's template directory: the "prompts" resource folder
/// (common::find_resource_dir), fixed at first use; "resources/prompts"
/// beside the executable when none is found (loads then fail as not found).
const std::filesystem::path& prompt_dir();

/// load_prompt / prompt_hash of the process-wide loader over prompt_dir().
std::string load_prompt(const std::string& name);
std::string prompt_hash(const std::string& name);

}  // namespace engine::memory::llm
