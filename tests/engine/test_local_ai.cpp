// Which local model the process publishes in TY_LOCAL_LLM_MODEL: the
// operator's override, the verified record, or the default.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/local_ai.hpp"
#include "support/user_home.hpp"

namespace {

using testsupport::UserHome;

// The model argument goes in as raw JSON, so a caller supplies the quotes itself and can also pass
// something that is not text: record("7") gives "model": 7. Product and schema default to values
// that are accepted while QUILLMERE_PRODUCT is scrivan, so a case can spoil one of them at a time.
std::string record(const std::string& model_json, const std::string& product = "scrivan",
                   const std::string& schema = "quillmere.local-ai/v1") {
  return "{\"schema\": \"" + schema + "\", \"product\": \"" + product + "\", \"model\": " + model_json +
         ", \"inference_verified_at\": \"2026-01-01T00:00:00+00:00\", \"updated_at\": "
         "\"2026-01-01T00:00:00+00:00\"}\n";
}

// Works on a string because a character such as é takes two bytes in UTF-8, which the
// count-and-char constructor of std::string cannot repeat. 200 times é gives 400 bytes but 200
// code points.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Keeps a variable that is not set apart from one set to empty text. The override test expects ""
// for the second, the profile test expects "<unset>" for the first.
std::string env_or_unset(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

// Clears the model variable first: a value inherited from the shell that runs the tests would
// count as the operator's override and hide the record. The product matches the default of
// record().
struct Fixture {
  UserHome home;
  Fixture() { home.env.unset("TY_LOCAL_LLM_MODEL").set("QUILLMERE_PRODUCT", "scrivan"); }
  void write_record(const std::string& text) { UserHome::write(home.config_dir() / "local-ai.json", text); }
};

TEST(LocalAiEnv, RecordSelection) {
  const std::string m200(200, 'm');
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no record
    std::string expected;
  };
  // The pairs at 200 and 201 show that the limit counts code points, not bytes: 200 times é is 400
  // bytes and passes. A refused model gives the default, not a shortened name. In the line feed
  // row the file holds a JSON escape, which turns into a real line feed only when parsed.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, "qwen2.5-coder:7b"},
      {"verified 3b", record("\"qwen2.5-coder:3b\""), "qwen2.5-coder:3b"},
      {"blanks trimmed", record("\"  qwen2.5-coder:3b \""), "qwen2.5-coder:3b"},
      {"200 code points", record("\"" + m200 + "\""), m200},
      {"201 code points", record("\"" + m200 + "m\""), "qwen2.5-coder:7b"},
      {"200 two-byte characters", record("\"" + repeat("\u00e9", 200) + "\""), repeat("\u00e9", 200)},
      {"201 two-byte characters", record("\"" + repeat("\u00e9", 201) + "\""), "qwen2.5-coder:7b"},
      {"line feed inside", record("\"qwen\\n2\""), "qwen2.5-coder:7b"},
      {"empty model", record("\"\""), "qwen2.5-coder:7b"},
      {"model not text", record("7"), "qwen2.5-coder:7b"},
      {"other product", record("\"qwen2.5-coder:3b\"", "dialex"), "qwen2.5-coder:7b"},
      {"other schema", record("\"qwen2.5-coder:3b\"", "scrivan", "quillmere.local-ai/v2"), "qwen2.5-coder:7b"},
      {"not JSON", std::string("{model: 3b"), "qwen2.5-coder:7b"},
      {"not an object", std::string("[\"qwen2.5-coder:3b\"]"), "qwen2.5-coder:7b"},
      {"not UTF-8", std::string("{\"model\": \"\xff\"}"), "qwen2.5-coder:7b"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.file) f.write_record(*c.file);
    // Selection is checked before configure, because configure publishes the variable and a later
    // selection would read that as an override instead of reading the record.
    EXPECT_EQ(engine::local_ai::selected_local_model(), c.expected) << c.name;
    EXPECT_EQ(engine::local_ai::configure_local_ai_environment(), c.expected) << c.name;
    EXPECT_EQ(env_or_unset("TY_LOCAL_LLM_MODEL"), c.expected) << c.name;
  }
}

TEST(LocalAiEnv, ExplicitDefaultAndLegacyDirectory) {
  Fixture f;
  // The argument takes the place of the built-in default while no record exists; the calls below,
  // with a record on disk, return the record's model.
  EXPECT_EQ(engine::local_ai::selected_local_model("llama3:8b"), "llama3:8b");
  UserHome::write(f.home.legacy_config_dir() / "local-ai.json", record("\"legacy:1b\""));
  EXPECT_EQ(engine::local_ai::selected_local_model(), "legacy:1b");
  // Both directories now hold a record, and the current one wins over the legacy one.
  f.write_record(record("\"current:2b\""));
  EXPECT_EQ(engine::local_ai::selected_local_model(), "current:2b");
}

TEST(LocalAiEnv, OperatorOverride) {
  struct Case {
    std::string name;
    std::string value;
    std::string selected;  // what selection uses (record holds 3b)
  };
  // A value that is blank, too long or holds a control character falls through to the record's 3b
  // model, not to the 7b default.
  const std::vector<Case> cases = {
      {"valid", "llama3:8b", "llama3:8b"},
      {"blanks around", "  llama3:8b ", "llama3:8b"},
      {"empty", "", "qwen2.5-coder:3b"},
      {"blanks only", "   ", "qwen2.5-coder:3b"},
      {"201 characters", std::string(201, 'a'), "qwen2.5-coder:3b"},
      {"tab inside", "llama\t3", "qwen2.5-coder:3b"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.write_record(record("\"qwen2.5-coder:3b\""));
    f.home.env.set("TY_LOCAL_LLM_MODEL", c.value);
    EXPECT_EQ(engine::local_ai::selected_local_model(), c.selected) << c.name;
    // The operator's text stays as it was, even when selection ignores it.
    EXPECT_EQ(engine::local_ai::configure_local_ai_environment(), c.value) << c.name;
    EXPECT_EQ(env_or_unset("TY_LOCAL_LLM_MODEL"), c.value) << c.name;
  }
}

TEST(LocalAiEnv, OtherProfilesLeaveTheEnvironmentAlone) {
  for (const char* profile : {"basal", "dialex", "lattis", "wardel", "nonsense"}) {
    Fixture f;
    // Replaces the scrivan set by the fixture. An unknown name is handled like the other products:
    // nothing is returned and nothing published.
    f.home.env.set("QUILLMERE_PRODUCT", profile);
    EXPECT_EQ(engine::local_ai::configure_local_ai_environment(), std::nullopt) << profile;
    EXPECT_EQ(env_or_unset("TY_LOCAL_LLM_MODEL"), "<unset>") << profile;
  }
}

}  // namespace
