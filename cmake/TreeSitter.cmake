# tree-sitter runtime and grammars, compiled from the sources fetched by
# tools/install-deps.sh. Everything is EXCLUDE_FROM_ALL: a grammar is only
# built when a target links it.
set(_ts "${QS_DEPS_DIR}/tree-sitter/vendor/tree-sitter/lib")
add_library(qs_tree_sitter STATIC EXCLUDE_FROM_ALL "${_ts}/src/lib.c")
target_include_directories(qs_tree_sitter SYSTEM PUBLIC "$<BUILD_INTERFACE:${_ts}/include>" PRIVATE "${_ts}/src")
# Without these the runtime miscompiles a 64-bit pointer path.
target_compile_definitions(qs_tree_sitter PRIVATE _POSIX_C_SOURCE=200809L _DEFAULT_SOURCE)
target_compile_options(qs_tree_sitter PRIVATE -w)
set_target_properties(qs_tree_sitter PROPERTIES POSITION_INDEPENDENT_CODE ON)

set(QS_TREE_SITTER_GRAMMARS "")
function(qs_grammar name srcdir)
  set(_files "${srcdir}/parser.c")
  if(EXISTS "${srcdir}/scanner.c")
    list(APPEND _files "${srcdir}/scanner.c")
  endif()
  add_library(qs_ts_${name} STATIC EXCLUDE_FROM_ALL ${_files})
  target_include_directories(qs_ts_${name} PRIVATE "${srcdir}")
  target_compile_options(qs_ts_${name} PRIVATE -w -O1)
  target_link_libraries(qs_ts_${name} PUBLIC qs_tree_sitter)
  set(QS_TREE_SITTER_GRAMMARS ${QS_TREE_SITTER_GRAMMARS} qs_ts_${name} PARENT_SCOPE)
endfunction()

qs_grammar(python     "${QS_DEPS_DIR}/tree-sitter-python/src")
qs_grammar(javascript "${QS_DEPS_DIR}/tree-sitter-javascript/src")
qs_grammar(typescript "${QS_DEPS_DIR}/tree-sitter-typescript/typescript/src")
qs_grammar(tsx        "${QS_DEPS_DIR}/tree-sitter-typescript/tsx/src")
qs_grammar(java       "${QS_DEPS_DIR}/tree-sitter-java/src")
qs_grammar(go         "${QS_DEPS_DIR}/tree-sitter-go/src")
qs_grammar(rust       "${QS_DEPS_DIR}/tree-sitter-rust/src")
qs_grammar(c          "${QS_DEPS_DIR}/tree-sitter-c/src")
qs_grammar(cpp        "${QS_DEPS_DIR}/tree-sitter-cpp/src")
qs_grammar(c_sharp    "${QS_DEPS_DIR}/tree-sitter-c-sharp/src")
qs_grammar(ruby       "${QS_DEPS_DIR}/tree-sitter-ruby/src")
qs_grammar(php        "${QS_DEPS_DIR}/tree-sitter-php/php/src")
qs_grammar(bash       "${QS_DEPS_DIR}/tree-sitter-bash/src")

# One target that links every grammar, for the code chunkers.
add_library(qs_tree_sitter_grammars INTERFACE)
target_link_libraries(qs_tree_sitter_grammars INTERFACE ${QS_TREE_SITTER_GRAMMARS})
