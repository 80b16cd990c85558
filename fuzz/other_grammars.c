/* The fuzz targets read Python alone: every other grammar answers no
 * language, as one that failed to load does, so that its tables need not be
 * built. */
typedef struct TSLanguage TSLanguage;

const TSLanguage* tree_sitter_javascript(void) { return 0; }
const TSLanguage* tree_sitter_typescript(void) { return 0; }
const TSLanguage* tree_sitter_tsx(void) { return 0; }
const TSLanguage* tree_sitter_java(void) { return 0; }
const TSLanguage* tree_sitter_go(void) { return 0; }
const TSLanguage* tree_sitter_rust(void) { return 0; }
const TSLanguage* tree_sitter_c(void) { return 0; }
const TSLanguage* tree_sitter_cpp(void) { return 0; }
const TSLanguage* tree_sitter_c_sharp(void) { return 0; }
const TSLanguage* tree_sitter_ruby(void) { return 0; }
const TSLanguage* tree_sitter_php(void) { return 0; }
const TSLanguage* tree_sitter_bash(void) { return 0; }
