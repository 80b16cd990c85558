// A user's Python file as the code index reads it: the strict front-end,
// which may refuse a source only with a SyntaxError, then the scope chunker,
// the scope symbols and the logic hash over what it accepts. Every
// definition lies inside the source, the chunker agrees with the parse, and
// each scope's site (qualified name, lines) fits its source.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/memory/code/code_recall/code_chunk_index.hpp"
#include "engine/memory/code/code_recall/logic_hash.hpp"
#include "engine/memory/code/code_recall/python_syntax.hpp"
#include "fuzz_check.hpp"

namespace code_recall = engine::memory::code_recall;
namespace python = engine::memory::code_recall::python;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<python::Module> module;
  try {
    module = python::parse(text);
  } catch (const python::SyntaxError& e) {
    FUZZ_CHECK(e.offset() <= text.size(), "a syntax error points into the source");
  }
  if (module) {
    FUZZ_CHECK(module->root() >= 0 && static_cast<std::size_t>(module->root()) < module->nodes().size(),
               "the root is a node of the tree");
    for (const python::Definition& def : module->definitions()) {
      FUZZ_CHECK(def.level >= 1, "every definition has a level");
      FUZZ_CHECK(def.start <= def.end && def.end <= text.size(), "a definition lies inside the source");
      FUZZ_CHECK(!def.name.empty(), "every definition has a name");
    }
    (void)module->symbols();
    (void)module->dump();
  }
  // What the index calls: none of it may throw for any source but the
  // syntax error of the scope sites.
  const std::vector<code_recall::Scope> scopes = code_recall::chunk_source(text, "python");
  FUZZ_CHECK(module || scopes.empty(), "a refused source gives no scope");
  if (module) {
    const auto sites = code_recall::python_scope_sites(text);
    FUZZ_CHECK(sites.size() == scopes.size(), "a site for every scope");
    const auto lines = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n') +
                                                 std::count(text.begin(), text.end(), '\r') + 1);
    for (std::size_t i = 0; i < sites.size(); ++i) {
      FUZZ_CHECK(sites[i].body == scopes[i].second, "a site holds its scope's body");
      FUZZ_CHECK(1 <= sites[i].line_start && sites[i].line_start <= sites[i].line_end && sites[i].line_end <= lines,
                 "a site's lines lie in the source, in order");
      FUZZ_CHECK(sites[i].qualname == sites[i].name || sites[i].qualname.ends_with("." + sites[i].name),
                 "a qualified name ends with the bare name");
    }
  }
  for (const auto& [name, body] : scopes) {
    FUZZ_CHECK(text.find(body) != std::string::npos, "a scope's body is text of the source");
    (void)code_recall::extract_symbols(body);
    FUZZ_CHECK(code_recall::canonical_logic_hash(body, "python").size() == 16, "a logic hash has 16 digits");
  }
  return 0;
}
