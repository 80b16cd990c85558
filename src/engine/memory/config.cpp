/*
 * Builds runtime configuration records in layers: the record's own defaults, then the product
 * profile, then the values of the TOML file. Both record types share the same two templates, so
 * they differ only in the type that comes back. The TOML layer finds members by name through the
 * table of runtime_fields, which one macro list generates. A file that cannot be read or parsed
 * falls back to the profile silently, while a table entry of the wrong shape in a parsed file
 * throws ValueError to the caller.
 */
#include "engine/memory/config.hpp"

#include <cmath>
#include <filesystem>
#include <toml++/toml.h>

#include "engine/errors.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"
#include "settings/product.hpp"
#include "settings/toml_values.hpp"

namespace engine::memory {

namespace {

// The order decides conflicts: a key may stand in any of these tables, and if both "flags" and
// "models" set it, the value from "models" wins because it is applied last.
constexpr std::array<std::string_view, 5> kFieldTables{"flags", "thresholds", "extractor", "embedder", "models"};

// Without a product, the selection in the settings decides. Fields not assigned here keep the
// defaults of Record.
template <class Record>
Record build_for_product(std::optional<std::string_view> product) {
  std::string id = product ? std::string(*product) : settings::selected_product();
  settings::ProductDefaults profile = settings::defaults_for(id);
  Record rec;
  rec.product_profile = profile.name;
  rec.pack_line_ids = profile.pack_line_ids;
  rec.scrivan_exact_test_context_on = profile.scrivan_exact_test_context;
  rec.scrivan_witness_edits_on = profile.scrivan_witness_edits;
  rec.scrivan_speculative_tests_on = profile.scrivan_speculative_tests;
  if (profile.name == settings::DIALEX) {  // the recall preset: all fifteen, also where they equal the defaults
    rec.recall_session_mode = true;
    rec.recall_sessions_top = 15;
    rec.recall_chunk_budget_tokens = 7000;
    rec.recall_chunk_turns = 2;
    rec.recall_subturn_split_chars = 1000;
    rec.recall_adaptive_breadth = true;
    rec.recall_coverage_inject = true;
    rec.recall_timeline_header = true;
    rec.recall_structural_scoped = true;
    rec.recall_pair_anchor = true;
    rec.recall_midn_budget_tokens = 0;
    rec.embed_model = "nomic-embed-text";
    rec.embed_dim = 768;
    rec.recall_question_head_summarization = true;
    rec.embedding_quantization = true;
  }
  // One profile switch sets both fields, so they start out equal; the TOML layer can still set
  // them apart.
  rec.enable_state_index = profile.structured_state;
  rec.enable_rung3_structured = profile.structured_state;
  rec.audit_mode = profile.audit_mode;
  return rec;
}

// The pointer goes into a static array and stays valid. Null means an unknown key, which
// load_record skips without an error.
const RuntimeField* find_field(std::string_view name) {
  for (const RuntimeField& f : runtime_fields())
    if (f.name == name) return &f;
  return nullptr;
}

// Sets the field when the TOML value's type can hold it; other values are
// left out rather than guessed at (a string "false" must not switch a flag on).
void assign(LocalRuntimeConfig& rec, const RuntimeField& field, const toml::node& value) {
  // The member pointer's type selects the branch at compile time, so a new field type needs its
  // own branch or lands in the string one.
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(rec.*member)>;
        if constexpr (std::is_same_v<T, bool>) {
          if (auto b = value.as_boolean()) rec.*member = b->get();
          else if (auto i = value.as_integer()) rec.*member = i->get() != 0;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // A float is taken only when whole: 3.0 becomes 3, while 2.5 leaves the field as it was.
          // The bound lies just below 2^63, so the cast cannot overflow; it also stops infinity,
          // and NaN fails the equality.
          if (auto i = value.as_integer()) rec.*member = i->get();
          else if (auto f = value.as_floating_point(); f && std::trunc(f->get()) == f->get() &&
                                                         std::abs(f->get()) < 9.2e18)
            rec.*member = static_cast<std::int64_t>(f->get());
        } else if constexpr (std::is_same_v<T, double>) {
          if (auto f = value.as_floating_point()) rec.*member = f->get();
          else if (auto i = value.as_integer()) rec.*member = static_cast<double>(i->get());
        } else {
          if (auto s = value.as_string()) rec.*member = s->get();
        }
      },
      field.member);
}

// An entry that counts as absent when missing or "empty" (false, zero, an
// empty string, array or table); otherwise it must be a table.
const toml::table* table_entry(const toml::table& doc, std::string_view name) {
  // With `flags = 0` the table counts as absent; with `flags = 3` the throw below is reached.
  const toml::node* node = doc.get(name);
  if (!node || !settings::toml_truthy(*node)) return nullptr;
  if (const toml::table* t = node->as_table()) return t;
  throw ValueError(std::string(ENGINE_CONFIG_FILENAME) + ": '" + std::string(name) + "' must be a table, not " +
                   settings::toml_text_form(*node));
}

template <class Record>
Record load_record() {
  std::optional<toml::table> doc;
  // Only finding, reading and parsing the file are guarded. The table checks further down stay
  // outside, so their ValueError reaches the caller.
  try {
    std::filesystem::path file = settings::resolve_config(ENGINE_CONFIG_FILENAME);
    std::error_code ec;
    // The error_code overload makes a failed lookup count as a missing file instead of throwing.
    if (std::filesystem::exists(file, ec))
      doc = settings::parse_toml_document(settings::read_file_bytes(file), file.string());
  } catch (const std::exception&) {
    doc.reset();  // unreadable or invalid: the profile's record, silently
  }
  if (!doc) return build_for_product<Record>(std::nullopt);

  const toml::table* product = table_entry(*doc, "product");
  std::optional<std::string> configured = product ? settings::toml_configured_text(product->get("profile")) : std::nullopt;
  // The product must be settled before the record is built, because its profile is the base that
  // the tables then overwrite.
  std::string id = settings::selected_product(configured);
  Record rec = build_for_product<Record>(id);
  for (std::string_view table_name : kFieldTables) {
    const toml::table* table = table_entry(*doc, table_name);
    if (!table) continue;
    for (const auto& [key, value] : *table)
      if (const RuntimeField* field = find_field(key.str())) assign(rec, *field, value);
  }
  return rec;
}

}  // namespace

#define QS_COUNT_FIELD(type, field, default_value) +1
// Each field expands to `+1`, so two fields would give `0 +1 +1`. A list shorter than the array
// would otherwise compile and leave blank entries at its end.
static_assert(0 QS_LOCAL_RUNTIME_FIELDS(QS_COUNT_FIELD) == 101, "the record has exactly 101 fields");
#undef QS_COUNT_FIELD

const std::array<RuntimeField, 101>& runtime_fields() {
  // Built once, on first use. `#field` turns the member's name into the TOML key, so renaming a
  // member also renames its key.
  static const std::array<RuntimeField, 101> fields{{
#define QS_FIELD_ENTRY(type, field, default_value) {#field, &LocalRuntimeConfig::field},
      QS_LOCAL_RUNTIME_FIELDS(QS_FIELD_ENTRY)
#undef QS_FIELD_ENTRY
  }};
  return fields;
}

LocalRuntimeConfig LocalRuntimeConfig::for_product(std::optional<std::string_view> product) {
  return build_for_product<LocalRuntimeConfig>(product);
}

LocalRuntimeConfig LocalRuntimeConfig::load() { return load_record<LocalRuntimeConfig>(); }

V6Config V6Config::for_product(std::optional<std::string_view> product) {
  return build_for_product<V6Config>(product);
}

V6Config V6Config::load() { return load_record<V6Config>(); }

}  // namespace engine::memory
