#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/errors.hpp"
#include "settings/proxy_config/config.hpp"
#include "core/credentials/key_store.hpp"
#include "support/scoped_key_store.hpp"
#include "support/user_home.hpp"

namespace fs = std::filesystem;
using testsupport::UserHome;
using namespace settings;
using namespace settings::proxy_config;

namespace {

class ConfigLoad : public ::testing::Test {
 protected:
  settings::proxy_config::Config load_text(const std::string& text) {
    UserHome::write(home.config_dir() / "harness.toml", text);
    return load_config();
  }

  UserHome home;
  testsupport::ScopedKeyStore keys;
};

const std::vector<std::string> kDefaultOrder = {"openai",      "anthropic",  "deepseek", "xai",
                                                "kimi",        "kimi-code",  "tokenrouter",
                                                "openrouter",  "ollama",     "gemini"};

}  // namespace

TEST_F(ConfigLoad, NoFileGivesEveryDefault) {
  settings::proxy_config::Config cfg = load_config();
  EXPECT_EQ(cfg.harness.listen_port, 8080);
  EXPECT_EQ(cfg.harness.log_level, "info");
  EXPECT_EQ(cfg.tessary.core_url, "http://127.0.0.1:8000");
  EXPECT_EQ(cfg.tessary.api_key, "");
  EXPECT_EQ(cfg.providers.names(), kDefaultOrder);
  EXPECT_EQ(cfg.providers.find("kimi-code")->upstream_url, "https://api.kimi.com/coding");
  EXPECT_EQ(cfg.providers.find("openrouter")->upstream_url, "https://openrouter.ai/api");
  EXPECT_EQ(cfg.providers.find("ollama")->upstream_url, "http://localhost:11434");
  for (const auto& [name, provider] : cfg.providers) {
    EXPECT_NE(provider.upstream_url.back(), '/') << name;
  }
  EXPECT_EQ(cfg.telemetry.write_path, "v4_core");
  EXPECT_EQ(cfg.telemetry.estimated_token_threshold_pct, 5);
  EXPECT_DOUBLE_EQ(cfg.counterfactual.sample_rate, 0.01);
  EXPECT_EQ(cfg.product.profile, "basal");
  EXPECT_FALSE(cfg.rung2.enabled);
  EXPECT_EQ(cfg.rung2.model, "");
  EXPECT_DOUBLE_EQ(cfg.rung2.threshold, 0.7);
  EXPECT_FALSE(fs::exists(home.config_dir()));
}

TEST_F(ConfigLoad, EmptyFileIsLikeNoFile) {
  settings::proxy_config::Config cfg = load_text("");
  EXPECT_EQ(cfg.harness.listen_port, 8080);
  EXPECT_EQ(cfg.providers.size(), 10u);
}

TEST_F(ConfigLoad, ProfileDrivesRung2DefaultButTheFileWins) {
  home.env.set("QUILLMERE_PRODUCT", "dialex");
  settings::proxy_config::Config cfg = load_config();
  EXPECT_EQ(cfg.product.profile, "dialex");
  EXPECT_TRUE(cfg.rung2.enabled);
  cfg = load_text("[rung2]\nenabled = false\n");
  EXPECT_FALSE(cfg.rung2.enabled);
  cfg = load_text("[rung2]\nenabled = \"no\"\n");  // non-empty text is true
  home.env.set("QUILLMERE_PRODUCT", "basal");
  cfg = load_text("[rung2]\nenabled = \"no\"\n");
  EXPECT_TRUE(cfg.rung2.enabled);
}

TEST_F(ConfigLoad, ConfiguredProfileComesAfterTheEnvironment) {
  settings::proxy_config::Config cfg = load_text("[product]\nprofile = \"lattis\"\n");
  EXPECT_EQ(cfg.product.profile, "lattis");
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  EXPECT_EQ(load_config().product.profile, "scrivan");
}

TEST_F(ConfigLoad, NonTextConfiguredProfiles) {
  UserHome::write(home.config_dir() / "product-profile", "wardel\n");
  EXPECT_EQ(load_text("[product]\nprofile = 1\n").product.profile, "basal");  // "1" is no profile
  EXPECT_EQ(load_text("[product]\nprofile = true\n").product.profile, "basal");
  EXPECT_EQ(load_text("[product]\nprofile = 0\n").product.profile, "wardel");  // falsy: the marker decides
  EXPECT_EQ(load_text("[product]\nprofile = false\n").product.profile, "wardel");
  EXPECT_EQ(load_text("[product]\nprofile = \"\"\n").product.profile, "wardel");
  EXPECT_TRUE(load_text("[product]\nprofile = \"Dialexa\"\n").rung2.enabled);
}

TEST_F(ConfigLoad, ProviderTablesReplaceDefaultsInPlaceAndAppendNewOnes) {
  settings::proxy_config::Config cfg = load_text(
      "[provider.local]\nupstream_url = \"http://127.0.0.1:9999\"\n"
      "[provider.openai]\n# no upstream_url here\n"
      "[provider.aaa]\nupstream_url = \"http://a\"\n");
  auto names = cfg.providers.names();
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names[0], "openai");
  EXPECT_EQ(cfg.providers.find("openai")->upstream_url, "");
  EXPECT_EQ(names[10], "local");  // file order, not key order
  EXPECT_EQ(names[11], "aaa");
}

TEST_F(ConfigLoad, EnvironmentReferencesAreExpandedInExactlyFourSettings) {
  home.env.set("QS_A", "x").unset("QS_B").set("QS_LEVEL", "debug").set("QS_HOST", "h.example");
  settings::proxy_config::Config cfg = load_text(
      "[harness]\nlog_level = \"${QS_LEVEL}\"\n"
      "[tessary]\ncore_url = \"http://${QS_HOST}:1\"\n"
      "[provider.openai]\nupstream_url = \"https://${QS_HOST}$x${}\"\n"
      "[rung2]\nmodel = \"${QS_A}-${QS_B}\"\n");
  EXPECT_EQ(cfg.rung2.model, "x-");
  EXPECT_EQ(cfg.harness.log_level, "${QS_LEVEL}");
  EXPECT_EQ(cfg.tessary.core_url, "http://h.example:1");
  EXPECT_EQ(cfg.providers.find("openai")->upstream_url, "https://h.example$x${}");
}

TEST(ResolveEnv, OnePassWithoutRescanning) {
  testsupport::ScopedEnv env;
  env.set("QS_REF", "${QS_OTHER}").set("QS_OTHER", "no");
  EXPECT_EQ(resolve_env("${QS_REF}"), "${QS_OTHER}");
  EXPECT_EQ(resolve_env("a${unclosed"), "a${unclosed");
  EXPECT_EQ(resolve_env("$${QS_OTHER}}"), "$no}");
}

TEST_F(ConfigLoad, KeychainMarkerIsResolvedThroughTheCredentialStore) {
  const std::string marker_file = "[tessary]\napi_key = \"quillmere-keychain\"\n";
  EXPECT_EQ(load_text(marker_file).tessary.api_key, "");
  core::credentials::store_api_key("tessary-core", "sk-core-secret");
  EXPECT_EQ(load_text(marker_file).tessary.api_key, "sk-core-secret");

  home.env.set("QS_KEY_REF", "quillmere-keychain");
  EXPECT_EQ(load_text("[tessary]\napi_key = \"${QS_KEY_REF}\"\n").tessary.api_key, "sk-core-secret");

  keys->set_unavailable(true);
  EXPECT_EQ(load_text(marker_file).tessary.api_key, "");
  keys->set_unavailable(false);
  keys->set_failure("locked");
  EXPECT_EQ(load_text(marker_file).tessary.api_key, "");
  keys->set_failure(std::nullopt);

  EXPECT_EQ(load_text("[tessary]\napi_key = \"plain\"\n").tessary.api_key, "plain");
  EXPECT_EQ(load_text("[tessary]\napi_key = false\n").tessary.api_key, "");
}

TEST_F(ConfigLoad, Conversions) {
  struct Case {
    const char* toml;
    std::int64_t port;
  };
  for (const Case& c : {Case{"listen_port = 8080.7", 8080}, Case{"listen_port = \"9000\"", 9000},
                        Case{"listen_port = \" +0080 \"", 80}, Case{"listen_port = true", 1},
                        Case{"listen_port = 70000", 70000}, Case{"listen_port = 0", 0}}) {
    EXPECT_EQ(load_text(std::string("[harness]\n") + c.toml + "\n").harness.listen_port, c.port) << c.toml;
  }
  EXPECT_EQ(load_text("[harness]\nlog_level = 3\n").harness.log_level, "3");
  EXPECT_EQ(load_text("[harness]\nlog_level = true\n").harness.log_level, "True");
  EXPECT_DOUBLE_EQ(load_text("[counterfactual]\nsample_rate = \"0.5\"\n").counterfactual.sample_rate, 0.5);
  EXPECT_DOUBLE_EQ(load_text("[rung2]\nthreshold = 1\n").rung2.threshold, 1.0);
}

TEST_F(ConfigLoad, AllowedOriginsAreTheTextItemsOfAnArray) {
  using Origins = std::vector<std::string>;
  const struct {
    const char* toml;
    Origins origins;
  } cases[] = {
      {"", {}},
      {"[harness]\nallowed_origins = []\n", {}},
      {"[harness]\nallowed_origins = [\"https://Tools.Example.com/\", \"http://a:81\"]\n",
       {"https://Tools.Example.com/", "http://a:81"}},
      {"[harness]\nallowed_origins = [1, \"https://b\", true]\n", {"https://b"}},
      {"[harness]\nallowed_origins = \"https://c\"\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(load_text(c.toml).harness.allowed_origins, c.origins) << c.toml;
  ASSERT_EQ(load_text("[harness]\nallowed_origins = [\"https://d\"]\n").harness.allowed_origins, Origins{"https://d"});
  home.env.set("TY_HARNESS_SKIP_USER_CONFIG", "1");
  EXPECT_EQ(load_config().harness.allowed_origins, Origins{});  // the user's file is skipped
}

TEST_F(ConfigLoad, BadFilesAreErrorsNeverPartialDefaults) {
  struct Case {
    const char* toml;
    const char* expect_in_message;
  };
  const Case cases[] = {
      {"[harness]\nlisten_port = \"auto\"\n", "harness.listen_port"},
      {"[harness\n", "line 1"},
      {"harness = 5\n", "[harness] must be a table"},
      {"[provider]\nopenai = \"https://x\"\n", "[provider.openai] must be a table"},
      {"[counterfactual]\nsample_rate = \"often\"\n", "counterfactual.sample_rate"},
  };
  for (const auto& c : cases) {
    try {
      load_text(c.toml);
      ADD_FAILURE() << "no error for " << c.toml;
    } catch (const common::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect_in_message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(load_text("[harness]\nlog_level = \"\xff\"\n"), common::UnicodeDecodeError);
}

TEST_F(ConfigLoad, UnknownSectionsAndKeysAreIgnored) {
  settings::proxy_config::Config cfg = load_text("top = 1\n[harness]\nfuture = \"x\"\nlisten_port = 9001\n[other]\nk = 1\n");
  EXPECT_EQ(cfg.harness.listen_port, 9001);
}

TEST_F(ConfigLoad, LegacyOnlyFileIsRead) {
  UserHome::write(home.legacy_config_dir() / "harness.toml", "[harness]\nlisten_port = 9100\n");
  EXPECT_EQ(load_config().harness.listen_port, 9100);
  EXPECT_EQ(default_config_path(), home.legacy_config_dir() / "harness.toml");
}

TEST_F(ConfigLoad, IsolatedRunsSkipTheUserFileUnlessAPathIsGiven) {
  UserHome::write(home.config_dir() / "harness.toml",
                  "[harness]\nlisten_port = 9200\n[product]\nprofile = \"wardel\"\n"
                  "[provider.openai]\nupstream_url = \"http://mine\"\n");
  home.env.set("TY_HARNESS_SKIP_USER_CONFIG", "");
  EXPECT_EQ(load_config().harness.listen_port, 9200);  // empty: no effect

  home.env.set("TY_HARNESS_SKIP_USER_CONFIG", "1");
  settings::proxy_config::Config isolated = load_config();
  EXPECT_EQ(isolated.harness.listen_port, 8080);
  EXPECT_EQ(isolated.product.profile, "basal");
  EXPECT_EQ(isolated.providers.find("openai")->upstream_url, "https://api.openai.com");
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  EXPECT_EQ(load_config().product.profile, "scrivan");
  EXPECT_EQ(load_config(home.config_dir() / "harness.toml").harness.listen_port, 9200);

  home.env.unset("TY_HARNESS_SKIP_USER_CONFIG").set("PYTEST_CURRENT_TEST", "t::x");
  EXPECT_EQ(load_config().harness.listen_port, 8080);
}

TEST(ReadableConfigValue, ThreeSectionsExactCase) {
  settings::proxy_config::Config cfg;
  cfg.tessary.api_key = "secret";
  EXPECT_EQ(readable_config_value(cfg, "harness.listen_port"), "8080");
  EXPECT_EQ(readable_config_value(cfg, "telemetry.write_path"), "v4_core");
  EXPECT_EQ(readable_config_value(cfg, "telemetry.estimated_token_threshold_pct"), "5");
  EXPECT_EQ(readable_config_value(cfg, "tessary.api_key"), "secret");
  for (const char* key : {"Harness.listen_port", "harness", "harness.port", "harness.listen_port.x",
                          "counterfactual.sample_rate", "provider.openai.upstream_url", "rung2.model"})
    EXPECT_FALSE(readable_config_value(cfg, key).has_value()) << key;
}

TEST(ConfigRecord, DefaultBuiltConfigsDoNotShareProviders) {
  settings::proxy_config::Config a, b;
  a.providers.set("openai", {"http://changed"});
  EXPECT_EQ(b.providers.find("openai")->upstream_url, "https://api.openai.com");
}

TEST(LoopbackUrlPort, TheThreeLoopbackNamesWithAnExplicitPortOnly) {
  struct Case {
    const char* url;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000", 8000},
      {"http://localhost:1", 1},
      {"http://[::1]:54007", 54007},
      {"http://[::1]:54007/mcp/?x=1", 54007},
      {"https://localhost:65535#top", 65535},
      {"http://127.0.0.1", std::nullopt},
      {"http://[::1]", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:80x", std::nullopt},
      {"http://10.0.0.2:8000", std::nullopt},
      {"http://[::2]:8000", std::nullopt},
      {"http://localhost.example:8000", std::nullopt},
      {"127.0.0.1:8000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_url_port(c.url), c.port) << c.url;
}

TEST_F(ConfigLoad, TheCorePortIsReadFromEveryLoopbackFormOfCoreUrl) {
  for (const auto& [url, port] : std::vector<std::pair<std::string, int>>{
           {"http://[::1]:54007", 54007}, {"http://localhost:9100/", 9100}, {"http://10.1.2.3:9100", 8000}}) {
    UserHome::write(home.config_dir() / "harness.toml", "[tessary]\ncore_url = \"" + url + "\"\n");
    EXPECT_EQ(configured_core_port(), port) << url;
  }
}
