/*
 * Maps a grammar name to its linked tree-sitter language through a fixed table, and hands the
 * language out only if the runtime can read its ABI version. Failures come back as text in the
 * result, not as exceptions.
 */
#include "common/grammars.hpp"

#include <tree_sitter/api.h>

#include <array>

extern "C" {
// Declared by hand with C linkage, so that the names match the unmangled symbols of the grammar
// libraries; a grammar that is not linked in shows up as a link error.
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_bash(void);
}

namespace common {

namespace {

struct Entry {
  std::string_view name;
  const TSLanguage* (*entry)();
};

// The array size is explicit: a new grammar needs its declaration above, a row here and a larger
// count. Names match exactly, including case, so "c_sharp" is found but "C_Sharp" is not.
constexpr std::array<Entry, 13> kGrammars{{{"python", tree_sitter_python},
                                           {"javascript", tree_sitter_javascript},
                                           {"typescript", tree_sitter_typescript},
                                           {"tsx", tree_sitter_tsx},
                                           {"java", tree_sitter_java},
                                           {"go", tree_sitter_go},
                                           {"rust", tree_sitter_rust},
                                           {"c", tree_sitter_c},
                                           {"cpp", tree_sitter_cpp},
                                           {"c_sharp", tree_sitter_c_sharp},
                                           {"ruby", tree_sitter_ruby},
                                           {"php", tree_sitter_php},
                                           {"bash", tree_sitter_bash}}};

}  // namespace

GrammarLoad load_grammar(std::string_view name) {
  for (const auto& g : kGrammars) {
    if (g.name != name) continue;
    const TSLanguage* language = g.entry();
    if (!language) return {nullptr, "the grammar has no language"};
    const auto abi = ts_language_abi_version(language);
    // Both bounds come from the tree-sitter header this was compiled with and are inclusive. A
    // parser refuses a language outside them, so checking here gives the caller a readable reason
    // up front.
    if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
      return {nullptr, "grammar ABI version " + std::to_string(abi) +
                           " is not supported by this tree-sitter runtime"};
    }
    return {language, {}};
  }
  return {nullptr, "unknown language"};
}

}  // namespace common
