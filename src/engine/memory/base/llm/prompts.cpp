/*
 * Turns a template name into checked, newline-normalised text and keeps that text in a per-loader
 * cache, so the disk is read only on a miss. Hashing goes through the same load path and therefore
 * shares the cache and its errors. The free functions at the end forward to one loader, built on
 * first use over a directory that is itself settled once.
 */
#include "engine/memory/base/llm/prompts.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "common/resources.hpp"

namespace engine::memory::llm {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : ENOENT;
    throw std::filesystem::filesystem_error("cannot read prompt template", path,
                                            std::error_code(err, std::generic_category()));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw std::filesystem::filesystem_error("cannot read prompt template", path,
                                            std::make_error_code(std::errc::io_error));
  return bytes;
}


}  // namespace

PromptLoader::PromptLoader(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::string PromptLoader::load_prompt(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  }
  auto path = directory_ / name;
  std::error_code ec;
  // The suffix test is exact: "X.MD" gets no fallback.
  if (!std::filesystem::is_regular_file(path, ec) && path.extension() == ".md") path.replace_extension(".prompt");
  // The stream constructor need not set errno, so a value left by an earlier call would be
  // reported as the cause. Starting from zero lets read_file fall back to ENOENT.
  errno = 0;
  auto bytes = read_file(path);
  if (!common::valid_utf8(bytes)) throw PromptDecodeError("prompt template is not valid UTF-8: " + path.string());
  auto text = common::universal_newlines(bytes);
  std::lock_guard lock(mutex_);
  // When two threads missed together, try_emplace keeps the text stored first and both return it,
  // so callers agree even if the file changed between the reads.
  return cache_.try_emplace(name, std::move(text)).first->second;
}

// The hash covers the text after newline conversion, so CR LF and LF copies of a template hash
// alike.
std::string PromptLoader::prompt_hash(const std::string& name) { return common::sha256_hex(load_prompt(name)); }

const std::filesystem::path& prompt_dir() {
  static const std::filesystem::path dir = [] {
    if (auto found = common::find_resource_dir("prompts")) return std::filesystem::weakly_canonical(*found);
    return common::executable_dir() / "resources" / "prompts";
  }();
  return dir;
}

namespace {
PromptLoader& process_loader() {
  static PromptLoader loader(prompt_dir());
  return loader;
}
}  // namespace

std::string load_prompt(const std::string& name) { return process_loader().load_prompt(name); }
std::string prompt_hash(const std::string& name) { return process_loader().prompt_hash(name); }

}  // namespace engine::memory::llm
