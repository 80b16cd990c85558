#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "common/errors.hpp"
#include "settings/proxy_config/config.hpp"
#include "settings/proxy_config/edit.hpp"
#include "core/credentials/key_store.hpp"
#include "support/scoped_key_store.hpp"
#include "support/user_home.hpp"

namespace fs = std::filesystem;
using testsupport::UserHome;
using namespace settings;
using namespace settings::proxy_config;

namespace {

class ConfigEdit : public ::testing::Test {
 protected:
  fs::path file() const { return home.config_dir() / "harness.toml"; }
  std::string edit(const std::string& before, std::string_view key, std::string_view value) {
    UserHome::write(file(), before);
    set_config_value(key, value);
    return UserHome::read(file());
  }

  UserHome home;
  testsupport::ScopedKeyStore keys;
};

std::string value_error(std::string_view key, std::string_view value) {
  try {
    typed_config_value(key, value);
  } catch (const common::ValueError& e) {
    return e.what();
  }
  return "<accepted>";
}

}  // namespace

TEST_F(ConfigEdit, NoFileCreatesAPrivateTwoLineFile) {
  settings::proxy_config::ConfigValue v = set_config_value("harness.listen_port", "9000");
  EXPECT_EQ(std::get<std::int64_t>(v), 9000);
  EXPECT_EQ(UserHome::read(file()), "[harness]\nlisten_port = 9000\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.config_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(load_config().harness.listen_port, 9000);
}

TEST(ConfigEditValidation, KindsAndMessages) {
  struct Case {
    const char* key;
    const char* value;
    const char* expected;  // the error, or "<accepted>"
  };
  const Case cases[] = {
      {"harness.listen_port", "0", "harness.listen_port must be between 1 and 65535"},
      {"harness.listen_port", "65536", "harness.listen_port must be between 1 and 65535"},
      {"harness.listen_port", "1", "<accepted>"},
      {"harness.listen_port", "65535", "<accepted>"},
      {"harness.listen_port", "80.5", "harness.listen_port must be an integer"},
      {"harness.listen_port", "abc", "harness.listen_port must be an integer"},
      {"telemetry.estimated_token_threshold_pct", "0", "<accepted>"},
      {"telemetry.estimated_token_threshold_pct", "100", "<accepted>"},
      {"telemetry.estimated_token_threshold_pct", "101",
       "telemetry.estimated_token_threshold_pct must be between 0 and 100"},
      {"telemetry.estimated_token_threshold_pct", "-1",
       "telemetry.estimated_token_threshold_pct must be between 0 and 100"},
      {"harness.log_level", "verbose", "harness.log_level must be debug, info, warning, error, or critical"},
      {"harness.log_level", " DEBUG ", "<accepted>"},
      {"tessary.api_key", "x", "unknown or read-only configuration key: tessary.api_key"},
      {"Harness.listen_port", "1", "unknown or read-only configuration key: Harness.listen_port"},
      {"rung2.model", "m", "unknown or read-only configuration key: rung2.model"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.key, c.value), c.expected) << c.key << "=" << c.value;

  auto [port, port_literal] = typed_config_value("harness.listen_port", "+0080");
  EXPECT_EQ(std::get<std::int64_t>(port), 80);
  EXPECT_EQ(port_literal, "80");
  auto [level, level_literal] = typed_config_value("harness.log_level", "  DEBUG ");
  EXPECT_EQ(std::get<std::string>(level), "debug");
  EXPECT_EQ(level_literal, "\"debug\"");
  auto [url, url_literal] = typed_config_value("tessary.core_url", " a\"b\\c é\t\x01\x7f ");
  EXPECT_EQ(std::get<std::string>(url), " a\"b\\c é\t\x01\x7f ");  // strings are not trimmed
  EXPECT_EQ(url_literal, "\" a\\\"b\\\\c é\\t\\u0001\\u007f \"");
}

TEST_F(ConfigEdit, ValidationFailureTouchesNothing) {
  EXPECT_THROW(set_config_value("harness.listen_port", "0"), common::ValueError);
  EXPECT_FALSE(fs::exists(home.config_dir()));
}

TEST_F(ConfigEdit, LineEditorCases) {
  struct Case {
    const char* name;
    const char* before;
    const char* key;
    const char* value;
    const char* after;
  };
  const Case cases[] = {
      {"header with blanks and comment", "[ harness ]   # proxy\nlisten_port = 1\n", "harness.listen_port", "9000",
       "[ harness ]   # proxy\nlisten_port = 9000\n"},
      {"Harness is another section", "[Harness]\nlisten_port = 1\n", "harness.listen_port", "9000",
       "[Harness]\nlisten_port = 1\n\n[harness]\nlisten_port = 9000\n"},
      {"commented-out assignment", "[harness]\n# listen_port = 1\nlog_level = \"info\"\n", "harness.listen_port",
       "9000", "[harness]\n# listen_port = 1\nlog_level = \"info\"\nlisten_port = 9000\n"},
      {"trailing comment dropped", "[harness]\n  listen_port=8080   # default\n", "harness.listen_port", "9000",
       "[harness]\nlisten_port = 9000\n"},
      {"only the first assignment of the section", "[harness]\nlisten_port = 1\n[tessary]\nlisten_port = 2\n",
       "harness.listen_port", "9000", "[harness]\nlisten_port = 9000\n[tessary]\nlisten_port = 2\n"},
      {"inserted before the next header after blanks", "[harness]\nlog_level = \"info\"\n\n[tessary]\n",
       "harness.listen_port", "9000", "[harness]\nlog_level = \"info\"\n\nlisten_port = 9000\n[tessary]\n"},
      {"other field with the same prefix", "[harness]\nlisten_port_extra = 3\n", "harness.listen_port", "9000",
       "[harness]\nlisten_port_extra = 3\nlisten_port = 9000\n"},
      {"trailing blank lines collapse", "[harness]\nlisten_port = 1\n\n\n  \n", "harness.listen_port", "9000",
       "[harness]\nlisten_port = 9000\n"},
      {"CR LF and mixed line ends", "# top\r\n[telemetry]\r\nwrite_path = \"a\"\r[harness]\nx = 1\r\n",
       "telemetry.write_path", "b", "# top\n[telemetry]\nwrite_path = \"b\"\n[harness]\nx = 1\n"},
      {"new section after a last line with content", "[harness]\nlisten_port = 1", "tessary.core_url",
       "http://h:1", "[harness]\nlisten_port = 1\n\n[tessary]\ncore_url = \"http://h:1\"\n"},
      {"providers and comments stay", "# mine\n[provider.x]\nupstream_url = \"u\" # keep\n[harness]\n",
       "harness.log_level", "ERROR",
       "# mine\n[provider.x]\nupstream_url = \"u\" # keep\n[harness]\nlog_level = \"error\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(edit(c.before, c.key, c.value), c.after) << c.name;
}

TEST_F(ConfigEdit, NonAsciiAndQuotesRoundTripThroughTheLoader) {
  set_config_value("tessary.core_url", "http://h\u00e9/\"q\"");
  EXPECT_EQ(UserHome::read(file()), "[tessary]\ncore_url = \"http://h\u00e9/\\\"q\\\"\"\n");
  EXPECT_EQ(load_config().tessary.core_url, "http://h\u00e9/\"q\"");
}

TEST_F(ConfigEdit, LegacyOnlyFileIsEditedInPlace) {
  fs::path legacy = home.legacy_config_dir() / "harness.toml";
  UserHome::write(legacy, "[harness]\nlisten_port = 1\n");
  set_config_value("harness.listen_port", "9000");
  EXPECT_EQ(UserHome::read(legacy), "[harness]\nlisten_port = 9000\n");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(load_config().harness.listen_port, 9000);
}

TEST_F(ConfigEdit, EditsThatWouldNotLoadAsIntendedAreRefusedAndTheFileKept) {
  const char* cases[] = {
      "harness.listen_port = 8080\n",                // dotted key: a new [harness] would redefine it
      "harness = { listen_port = 8080 }\n",          // inline table
      "[harness]\nlisten_port.inner = 1\n",          // the assignment line is a dotted key
      // The edits below load, but the value read back is not the new one: the
      // replaced line sits inside a multi-line string ...
      "[harness]\nnote = \"\"\"\nlisten_port = 5\n\"\"\"\nlisten_port = 7\n",
      // ... or the section header found is one inside a string, so the new
      // line lands in another table.
      "[tessary]\nnote = \"\"\"\n[harness]\n\"\"\"\n[harness]\nlisten_port = 7\n",
  };
  for (const char* before : cases) {
    UserHome::write(file(), before);
    try {
      set_config_value("harness.listen_port", "9000");
      ADD_FAILURE() << "accepted: " << before;
    } catch (const common::RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("left unchanged"), std::string::npos) << e.what();
    }
    EXPECT_EQ(UserHome::read(file()), before);
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.config_dir())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary sibling left behind
}

TEST_F(ConfigEdit, NonUtf8FileIsNotRewritten) {
  UserHome::write(file(), "[harness]\n# caf\xe9\n");
  EXPECT_THROW(set_config_value("harness.listen_port", "9000"), common::UnicodeDecodeError);
  EXPECT_EQ(UserHome::read(file()), "[harness]\n# caf\xe9\n");
}

TEST_F(ConfigEdit, ApiKeyGoesToTheCredentialStoreAndOnlyTheMarkerToTheFile) {
  UserHome::write(file(), "[tessary]\napi_key = \"old-plain-key\"\ncore_url = \"http://127.0.0.1:8000\"\n");
  set_tessary_api_key("  sk-live-0123456789abcdef  ");
  EXPECT_EQ(core::credentials::get_api_key("tessary-core"), "sk-live-0123456789abcdef");
  std::string text = UserHome::read(file());
  EXPECT_EQ(text, "[tessary]\napi_key = \"quillmere-keychain\"\ncore_url = \"http://127.0.0.1:8000\"\n");
  EXPECT_EQ(load_config().tessary.api_key, "sk-live-0123456789abcdef");
  EXPECT_EQ(readable_config_value(load_config(), "tessary.api_key"), "sk-live-0123456789abcdef");

  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(UserHome::read(entry.path()).find("sk-live-0123456789abcdef"), std::string::npos)
        << entry.path();
  }
}

TEST_F(ConfigEdit, ApiKeyFailuresLeaveTheFileUntouched) {
  UserHome::write(file(), "[tessary]\napi_key = \"old\"\n");
  try {
    set_tessary_api_key("   ");
    ADD_FAILURE();
  } catch (const common::ValueError& e) {
    EXPECT_STREQ(e.what(), "tessary.api_key must not be empty");
  }
  EXPECT_EQ(keys->size(), 0u);

  auto expect_refused = [&](const char* cause) {
    try {
      set_tessary_api_key("new-key");
      ADD_FAILURE() << "accepted";
    } catch (const common::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "OS keychain storage failed; refusing to write the API key to disk");
      try {
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const std::exception& inner) {
        EXPECT_NE(std::string(inner.what()).find(cause), std::string::npos) << inner.what();
      }
    }
    EXPECT_EQ(UserHome::read(file()), "[tessary]\napi_key = \"old\"\n");
  };
  keys->set_unavailable(true);
  expect_refused("Refusing to write API keys to plain files.");
  keys->set_unavailable(false);
  keys->set_read_override(std::optional<std::string>("different"));
  expect_refused("OS keychain read-back verification failed");
  keys->set_read_override(std::optional<std::string>(std::nullopt));
  expect_refused("OS keychain read-back verification failed");
  keys->set_read_override(std::nullopt);
  keys->set_failure("the keyring is locked");
  expect_refused("the keyring is locked");
}
