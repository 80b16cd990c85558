#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/user_home.hpp"
#include "engine/consent.hpp"
#include "engine/errors.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::UserHome;
using namespace engine;

namespace {

json current_record() {
  return {{"schema", "quillmere.consent/v1"}, {"terms_version", "2026-08-12"},
          {"privacy_version", "2026-08-12"},  {"terms_accepted", true},
          {"privacy_acknowledged", true},     {"age_18_or_over", true},
          {"accepted_at", "2026-09-01T10:00:00+00:00"}};
}

void store(const fs::path& file, const json& record) { UserHome::write(file, record.dump()); }

}  // namespace

TEST(Consent, NoOrMalformedRecordMeansNoConsent) {
  UserHome home;
  EXPECT_FALSE(load_consent().has_value());
  EXPECT_FALSE(has_required_consent());
  for (const char* text : {"[1, 2]", "not json {", "", "\"text\""}) {
    UserHome::write(home.config_dir() / "consent.json", text);
    EXPECT_FALSE(load_consent().has_value()) << text;
    EXPECT_FALSE(has_required_consent()) << text;
  }
}

TEST(Consent, CurrentOnlyWhenAllSixConditionsHold) {
  struct Case {
    const char* name;
    const char* key;
    json value;
  };
  const Case cases[] = {
      {"old terms", "terms_version", "2025-01-01"},
      {"old privacy", "privacy_version", "2025-01-01"},
      {"other schema", "schema", "quillmere.consent/v0"},
      {"schema of another type", "schema", 1},
      {"number one is not true", "terms_accepted", 1},
      {"string true is not true", "privacy_acknowledged", "true"},
      {"false age", "age_18_or_over", false},
      {"null age", "age_18_or_over", nullptr},
  };
  UserHome home;
  fs::path file = home.config_dir() / "consent.json";
  store(file, current_record());
  EXPECT_TRUE(has_required_consent());
  for (const auto& c : cases) {
    json record = current_record();
    record[c.key] = c.value;
    store(file, record);
    EXPECT_FALSE(has_required_consent()) << c.name;
    record.erase(c.key);
    store(file, record);
    EXPECT_FALSE(has_required_consent()) << c.name << " (key missing)";
  }
  json without_time = current_record();
  without_time.erase("accepted_at");
  without_time["extra"] = "ignored";
  store(file, without_time);
  EXPECT_TRUE(has_required_consent());
}

TEST(Consent, RecordingWritesTheTenKeysSortedWithTwoSpaceIndent) {
  UserHome home;
  fs::path written = record_required_consent(true);
  EXPECT_EQ(written, home.config_dir() / "consent.json");
  EXPECT_TRUE(has_required_consent());
  std::string text = UserHome::read(written);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 18), "{\n  \"accepted_at\":");
  EXPECT_NE(text.find("\n  \"age_18_or_over\": true,\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "\"\n}\n");
  json record = json::parse(text);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted_at", "age_18_or_over",
                                            "customer_content_model_training_opt_in", "privacy_acknowledged",
                                            "privacy_version", "schema", "start_at_login_opt_in",
                                            "terms_accepted", "terms_version", "updated_at"}));
  EXPECT_EQ(record["accepted_at"], record["updated_at"]);
  std::string at = record["accepted_at"];
  EXPECT_EQ(at.substr(at.size() - 6), "+00:00");
  EXPECT_EQ(at[10], 'T');
  EXPECT_EQ(record["start_at_login_opt_in"], false);
  // Sorted order in the file itself, not only after parsing.
  EXPECT_LT(text.find("\"schema\""), text.find("\"start_at_login_opt_in\""));
  EXPECT_LT(text.find("\"terms_version\""), text.find("\"updated_at\""));
}

TEST(Consent, RecordingAgainOverAStaleRecordKeepsTheOptInsAndDropsOtherKeys) {
  UserHome home;
  json stale = current_record();
  stale["terms_version"] = "2025-01-01";
  stale["start_at_login_opt_in"] = true;
  stale["customer_content_model_training_opt_in"] = "";
  stale["unknown"] = 5;
  store(home.config_dir() / "consent.json", stale);
  ASSERT_FALSE(has_required_consent());

  record_required_consent(true);
  json record = *load_consent();
  EXPECT_TRUE(has_required_consent());
  EXPECT_EQ(record["start_at_login_opt_in"], true);
  EXPECT_EQ(record["customer_content_model_training_opt_in"], false);
  EXPECT_FALSE(record.contains("unknown"));
  EXPECT_EQ(record.size(), 10u);
}

TEST(Consent, UnderageIsRefusedAndTheFileIsLeftByteForByte) {
  UserHome home;
  fs::path file = home.config_dir() / "consent.json";
  UserHome::write(file, "{ \"hand\": \"written\" }");
  try {
    record_required_consent(false);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Quillmere accounts require the user to be at least 18");
  }
  EXPECT_EQ(UserHome::read(file), "{ \"hand\": \"written\" }");
}

TEST(Consent, StartAtLoginKeepsOtherKeysAndNeedsCurrentConsent) {
  UserHome home;
  try {
    set_start_at_login_opt_in(true);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "required legal consent has not been recorded");
  }
  EXPECT_FALSE(fs::exists(home.config_dir() / "consent.json"));

  json record = current_record();
  record["updated_at"] = "2026-09-01T10:00:00+00:00";
  record["extra"] = {{"kept", true}};
  record["start_at_login_opt_in"] = true;
  store(home.config_dir() / "consent.json", record);
  set_start_at_login_opt_in(false);
  json after = *load_consent();
  EXPECT_EQ(after["start_at_login_opt_in"], false);
  EXPECT_EQ(after["accepted_at"], "2026-09-01T10:00:00+00:00");
  EXPECT_NE(after["updated_at"], "2026-09-01T10:00:00+00:00");
  EXPECT_EQ(after["extra"], (json{{"kept", true}}));
}

TEST(Consent, LegacyRecordCountsAndTheNextWriteLandsInTheCurrentDirectory) {
  UserHome home;
  json legacy = current_record();
  legacy["note"] = "from an older release";
  fs::path legacy_file = home.legacy_config_dir() / "consent.json";
  store(legacy_file, legacy);
  std::string legacy_text = UserHome::read(legacy_file);
  EXPECT_TRUE(has_required_consent());

  fs::path written = set_start_at_login_opt_in(true);
  EXPECT_EQ(written, home.config_dir() / "consent.json");
  EXPECT_EQ((*load_consent())["note"], "from an older release");
  EXPECT_EQ(UserHome::read(legacy_file), legacy_text);
}

TEST(Consent, NonAsciiValuesAreWrittenAsEscapes) {
  UserHome home;
  json record = current_record();
  record["name"] = "Zoë 😀";
  store(home.config_dir() / "consent.json", record);
  set_start_at_login_opt_in(true);
  std::string text = UserHome::read(home.config_dir() / "consent.json");
  EXPECT_NE(text.find("Zo\\u00eb \\ud83d\\ude00"), std::string::npos) << text;
}

TEST(Consent, InvalidUtf8IsAnErrorNotAbsence) {
  UserHome home;
  UserHome::write(home.config_dir() / "consent.json", "{\"schema\": \"\xff\"}");
  EXPECT_THROW(has_required_consent(), UnicodeDecodeError);
}
