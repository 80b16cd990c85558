/*
 * Turns a configuration key and a raw string into one changed line of harness.toml, and replaces
 * the file only after the new text has been parsed again. Control runs from the key table through
 * typed_config_value, which yields a TOML literal, to write_config_assignment, which picks the
 * file, reads it, edits it as lines and checks the result before writing. The API key takes
 * another route: it goes to the key store first, and only a marker passes through the same line
 * editor. No state is kept between calls, and refused input surfaces as an exception.
 */
#include "settings/proxy_config/edit.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "settings/proxy_config/config.hpp"
#include "core/credentials/key_store.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"
#include "settings/toml_values.hpp"

namespace fs = std::filesystem;

namespace settings::proxy_config {

namespace {

// The result refers to an entry of the constexpr table, so it stays valid for the whole run. The
// match is exact, so case and surrounding blanks count.
const WritableConfigKey& writable_key(std::string_view key) {
  for (const auto& entry : WRITABLE_CONFIG_KEYS)
    if (entry.key == key) return entry;
  throw ValueError("unknown or read-only configuration key: " + std::string(key));
}

// Skips Python whitespace (what `\s` matches) from `pos`.
std::size_t skip_space(std::string_view line, std::size_t pos) {
  while (pos < line.size()) {
    std::size_t len = 0;
    if (!common::is_space_cp(common::decode_at(line, pos, len))) break;
    pos += len;
  }
  return pos;
}

// The name of a section header line `^\s*\[([^]]+)]\s*(?:#.*)?$`, if it is one.
std::optional<std::string_view> header_name(std::string_view line) {
  std::size_t pos = skip_space(line, 0);
  if (pos >= line.size() || line[pos] != '[') return std::nullopt;
  std::size_t close = line.find(']', pos + 1);
  if (close == std::string_view::npos || close == pos + 1) return std::nullopt;
  std::size_t after = skip_space(line, close + 1);
  if (after < line.size() && line[after] != '#') return std::nullopt;
  // The name keeps its inner blanks: `[ tessary ] # core` gives ` tessary `, which edited_text
  // strips before comparing. The view points into `line`, which must outlive it.
  return line.substr(pos + 1, close - pos - 1);
}

// `^\s*<field>\s*=`: an assignment of exactly this field.
bool assigns_field(std::string_view line, std::string_view field) {
  std::size_t pos = skip_space(line, 0);
  if (line.substr(pos, field.size()) != field) return false;
  // The first non-blank after the name must be `=`. With the field `core_url`, the line
  // `core_url_old = 1` passes the prefix test but stops at `_`, so it is left alone.
  pos = skip_space(line, pos + field.size());
  return pos < line.size() && line[pos] == '=';
}

std::vector<std::string> split_lines(std::string_view text) {
  const auto views = common::universal_lines(text);
  return {views.begin(), views.end()};
}

// A TOML basic string: the JSON string form with non-ASCII kept, plus DEL
// escaped (TOML forbids it raw, and the edit must stay loadable).
std::string toml_string_literal(std::string_view text, std::string_view key) {
  std::string out;
  try {
    common::append_json_string(out, text, /*ensure_ascii=*/false);
  } catch (const common::JsonEncodeError&) {
    throw ValueError(std::string(key) + " must be valid UTF-8 text");
  }
  // DEL is a single byte that never occurs inside a longer UTF-8 sequence, so this byte-by-byte
  // pass cannot split a character.
  std::string escaped;
  for (char c : out) {
    if (c == '\x7f') escaped += "\\u007f";
    else escaped += c;
  }
  return escaped;
}

// Works on text alone and touches no file. The section runs from the first header whose stripped
// name matches up to the next header of any name, or to the end of the text. With the lines
// `[harness]`, `log_level = "info"`, `[tessary]` and the field listen_port, start is 0 and end is
// 2, so the new line is inserted at index 2, just before `[tessary]`.
std::string edited_text(std::string_view original, std::string_view section, std::string_view field,
                        std::string_view literal) {
  std::vector<std::string> lines = split_lines(original);
  std::string new_line = std::string(field) + " = " + std::string(literal);

  std::optional<std::size_t> start;
  std::size_t end = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto name = header_name(lines[i]);
    if (!name) continue;
    if (!start) {
      if (common::strip(*name) == section) start = i;
    } else {
      end = i;
      break;
    }
  }

  if (!start) {
    // A blank line sets the new section apart, unless there are no lines or the last one is
    // already blank.
    if (!lines.empty() && !common::strip(lines.back()).empty()) lines.emplace_back();
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(new_line);
  } else {
    // The search range excludes the header itself and stops at `end`, so a field of the same name
    // in another section is not touched.
    auto first = lines.begin() + static_cast<std::ptrdiff_t>(*start) + 1;
    auto last = lines.begin() + static_cast<std::ptrdiff_t>(end);
    auto found = std::find_if(first, last, [&](const std::string& l) { return assigns_field(l, field); });
    if (found != last) *found = new_line;
    else lines.insert(last, new_line);
  }

  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // Stripping the tail before adding the newline keeps repeated edits from piling up blank lines
  // at the end.
  return std::string(common::rstrip(joined)) + "\n";
}

// The edit must leave a file that loads and that holds the new value where
// the loader looks for it; a user's dotted keys or inline tables could
// otherwise turn a valid file into one that every command refuses.
void check_edit(const std::string& text, std::string_view section, std::string_view field,
                std::string_view literal, const fs::path& file) {
  std::string where = std::string(section) + "." + std::string(field);
  try {
    parse_config_text(text, file.string(), /*resolve_api_key=*/false);
    toml::table doc = settings::parse_toml_document(text, file.string());
    // The literal is parsed alone under a dummy key, so the comparison below is between two parsed
    // values, not two spellings.
    toml::table expected = settings::parse_toml_document("v = " + std::string(literal), "<literal>");
    const toml::node* got = doc[section][field].node();
    const toml::node* want = expected.get("v");
    // The types are compared too because text forms alone can agree: the integer 8080 and the
    // string "8080" both give 8080. `got` is null when nothing sits at section and field. The
    // ValueError thrown here is caught just below and reworded.
    if (!got || got->type() != want->type() ||
        settings::toml_text_form(*got) != settings::toml_text_form(*want))
      throw ValueError("the new value would not be the one read back for " + where);
  } catch (const ValueError& e) {
    throw RuntimeError("cannot set " + where + ": after the edit " + file.string() +
                       " would not load as intended (" + e.what() +
                       "); the file was left unchanged, edit it by hand");
  }
}

// An explicit path is taken as given, whether or not it exists. An error while testing the default
// path counts as not found, so the edit then goes to the write path.
fs::path edit_target(const std::optional<fs::path>& path) {
  if (path) return *path;
  fs::path found = default_config_path();
  std::error_code ec;
  if (fs::exists(found, ec)) return found;
  return settings::config_write_path(CONFIG_FILENAME);
}

}  // namespace

// The key is looked up first, so an unknown key is reported whatever the value. Number kinds build
// the literal from the parsed integer rather than the raw text. For harness.log_level, the input `
// INFO ` gives the value `info` and the literal `"info"`, quotes included.
std::pair<ConfigValue, std::string> typed_config_value(std::string_view key, std::string_view raw_value) {
  const WritableConfigKey& entry = writable_key(key);
  std::string name(key);
  if (entry.kind == "port" || entry.kind == "percent") {
    auto value = common::parse_int(raw_value);
    if (!value) throw ValueError(name + " must be an integer");
    if (entry.kind == "port" && (*value < 1 || *value > 65535))
      throw ValueError(name + " must be between 1 and 65535");
    if (entry.kind == "percent" && (*value < 0 || *value > 100))
      throw ValueError(name + " must be between 0 and 100");
    return {ConfigValue(*value), std::to_string(*value)};
  }
  // Text of the kind "string" is kept as given, surrounding blanks included; only log_level is
  // trimmed and folded.
  std::string text(raw_value);
  if (entry.kind == "log_level") {
    // The five accepted words are ASCII; an ASCII fold decides membership
    // exactly as a Unicode-aware lower() would.
    text = common::ascii_lower(common::strip(raw_value));
    static constexpr std::array<std::string_view, 5> kLevels{"debug", "info", "warning", "error", "critical"};
    if (std::find(kLevels.begin(), kLevels.end(), text) == kLevels.end())
      throw ValueError(name + " must be debug, info, warning, error, or critical");
  }
  // The literal must be built before `text` is moved into the result.
  std::string literal = toml_string_literal(text, key);
  return {ConfigValue(std::move(text)), std::move(literal)};
}

ConfigValue set_config_value(std::string_view key, std::string_view raw_value,
                             const std::optional<fs::path>& path) {
  const WritableConfigKey& entry = writable_key(key);
  auto [value, literal] = typed_config_value(key, raw_value);
  write_config_assignment(entry.section, entry.field, literal, path);
  return value;
}

// Section and field are not checked against WRITABLE_CONFIG_KEYS, which lets set_tessary_api_key
// write `api_key`, a field that table does not list. `literal` must already be valid TOML, since
// it is pasted after the `=` unchanged. A file that does not exist is edited as empty text.
void write_config_assignment(std::string_view section, std::string_view field, std::string_view literal,
                             const std::optional<fs::path>& path) {
  fs::path file = edit_target(path);
  if (file.has_parent_path()) settings::create_private_directories(file.parent_path());
  std::string original;
  std::error_code ec;
  if (fs::exists(file, ec)) original = settings::read_utf8_file(file);
  std::string text = edited_text(original, section, field, literal);
  // Must come before the write: it throws on a bad result while the old file is still in place.
  check_edit(text, section, field, literal, file);
  settings::write_file_atomically(file, text);
}

void set_tessary_api_key(std::string_view api_key, const std::optional<fs::path>& path) {
  std::string secret(common::strip(api_key));
  if (secret.empty()) throw ValueError("tessary.api_key must not be empty");
  try {
    core::credentials::store_api_key(TESSARY_KEYCHAIN_PROVIDER, secret);
    auto stored = core::credentials::get_api_key(TESSARY_KEYCHAIN_PROVIDER);
    // A mismatch is caught by the handler below as well, so a failed store and a failed read-back
    // reach the caller as the same outer error, each with its own cause nested.
    if (stored != secret) throw RuntimeError("OS keychain read-back verification failed");
  } catch (const std::exception&) {
    std::throw_with_nested(RuntimeError("OS keychain storage failed; refusing to write the API key to disk"));
  }
  write_config_assignment("tessary", "api_key", toml_string_literal(KEYCHAIN_MARKER, "tessary.api_key"), path);
}

}  // namespace settings::proxy_config
