// Continue's two files: the config.json patch and the created or patched
// config.yaml against golden files, the route rule and header removal as
// tables, the restore that gives back exactly the earlier bytes only while
// nobody has edited the file, and the failures that leave a file alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_key_store.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/tool_config/editor_config_yaml.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::tool_config::editor_config;
using testsupport::UserHome;
using Json = nlohmann::ordered_json;
namespace editor = engine::tool_config::editor_config;

fs::path data_dir() { return testsupport::source_dir() / "tests/engine/tool_config"; }
// Golden files hold the expected output and fixtures hold the user's input. Both are read from the
// source tree, so a change in the written format has to be made in the golden file as well.
std::string golden(const std::string& name) { return UserHome::read(data_dir() / "golden" / name); }
std::string fixture(const std::string& name) { return UserHome::read(data_dir() / "fixtures" / name); }

// Has a key store of its own because the YAML apply looks there for an OpenAI key: with none it
// adds a local model, with one it adds gpt-4o-mini.
struct ContinueHome {
  fs::path root() const { return home.path() / ".continue"; }
  fs::path json() const { return root() / "config.json"; }
  fs::path yaml() const { return root() / "config.yaml"; }
  UserHome home;
  testsupport::ScopedKeyStore keys;
};

TEST(ContinueRoute, DesiredBaseTable) {
  // The base is JSON and not text, so a row can hold a value of the wrong type. An empty route
  // means the entry is not sent through the proxy.
  struct Case {
    const char* provider;
    std::optional<Json> base;
    std::optional<std::string> route;
  };
  // The host in the base goes before the provider name: a deepseek entry pointing at openrouter.ai
  // gets the openrouter route. Host letters compare without case. A base that is not text, such as
  // 5, counts as none, so the provider name decides. Ollama and the Gemini names get the bare
  // address without a /providers path.
  const Case cases[] = {
      {"ollama", Json("http://x:11434"), "http://localhost:8080"},
      {"gemini", std::nullopt, "http://localhost:8080"},
      {"google-genai", Json(""), "http://localhost:8080"},
      {"openai", std::nullopt, "http://localhost:8080/providers/auto/v1"},
      {"openai-aiohttp", Json("https://api.openai.com/v1"), "http://localhost:8080/providers/auto/v1"},
      {"openai", Json("https://API.TOKENROUTER.COM/v1"), "http://localhost:8080/providers/tokenrouter/v1"},
      {"deepseek", Json("https://openrouter.ai/api/v1"), "http://localhost:8080/providers/openrouter/v1"},
      {"deepseek", Json("https://api.deepseek.com"), "http://localhost:8080/providers/deepseek/v1"},
      {"deepseek", Json(5), "http://localhost:8080/providers/deepseek/v1"},
      // Already on a proxy route: kept, so a second apply does not move it.
      {"openai", Json("http://localhost:8080/providers/tokenrouter/v1"), "http://localhost:8080/providers/tokenrouter/v1"},
      {"openai", Json("http://localhost:8080/providers/openrouter/v1"), "http://localhost:8080/providers/openrouter/v1"},
      {"anthropic", Json("https://api.anthropic.com"), std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an entry with no base at all, which is a different input from a
    // base of empty text.
    const Json* base = c.base ? &*c.base : nullptr;
    EXPECT_EQ(_desired_base(c.provider, base), c.route) << c.provider << " " << (c.base ? c.base->dump() : "-");
  }
}

TEST(ContinueRoute, ProjectHeaderRemovalTable) {
  struct Case {
    Json model;
    const char* project;
    bool removed;
    Json after;
  };
  // Only a value that setup itself writes is taken out: "continue" goes even when the project is
  // empty, while p1 stays. The header name has to match in case too. Objects left empty by the
  // removal go as well, so the first row ends as {}, but a remaining header or a timeout keeps its
  // parents. A requestOptions of the wrong type is passed over unchanged.
  const Case cases[] = {
      {Json::parse(R"({"requestOptions":{"headers":{"X-Project-Id":"continue"}}})"), "continue", true, Json::object()},
      {Json::parse(R"({"requestOptions":{"headers":{"X-Project-Id":"continue"}}})"), "", true, Json::object()},
      {Json::parse(R"({"requestOptions":{"headers":{"X-Project-Id":"p1","A":"b"}}})"), "continue", false,
       Json::parse(R"({"requestOptions":{"headers":{"X-Project-Id":"p1","A":"b"}}})")},
      {Json::parse(R"({"requestOptions":{"headers":{"X-Project-Id":"continue","A":"b"},"timeout":3}})"), "continue",
       true, Json::parse(R"({"requestOptions":{"headers":{"A":"b"},"timeout":3}})")},
      {Json::parse(R"({"requestOptions":{"headers":{"x-project-id":"continue"}}})"), "continue", false,
       Json::parse(R"({"requestOptions":{"headers":{"x-project-id":"continue"}}})")},
      {Json::parse(R"({"requestOptions":[]})"), "continue", false, Json::parse(R"({"requestOptions":[]})")},
  };
  for (const auto& c : cases) {
    // Edited in place by the call, so each row works on a copy and the failure messages can still
    // print the model as it was.
    Json model = c.model;
    EXPECT_EQ(_remove_managed_project_header(model, c.project), c.removed) << c.model.dump();
    EXPECT_EQ(model, c.after) << c.model.dump();
  }
}

TEST(ContinueJson, PatchRestoreAndRefusalAfterAnEdit) {
  ContinueHome h;
  const std::string original = fixture("continue_config.json");
  UserHome::write(h.json(), original);
  const ApplyResult r = apply_continue_config(h.home.path());
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_TRUE(r.found && r.modified);
  EXPECT_EQ(r.models_patched, (std::vector<std::string>{"GPT-4o", "Résumé helper", "deepseek-chat", "openai"}));
  EXPECT_TRUE(r.autocomplete_patched);
  EXPECT_EQ(r.headers_removed, 2) << "the openai and gemini entries; anthropic is not routed, p1 is not ours";
  EXPECT_EQ(r.backup_path, fs::path(h.json().string() + ".bak"));
  EXPECT_EQ(UserHome::read(h.json()), golden("continue_config.patched.json"));
  // The state file beside the config is what makes a later restore possible. It says whether there
  // was a file before and where its backup is; without it the file counts as not managed.
  const Json state = Json::parse(UserHome::read(h.json().string() + ".quillmere-state.json"));
  EXPECT_EQ(state["original_existed"], true);
  EXPECT_EQ(state["backup_path"], h.json().string() + ".bak");

  const auto again = apply_continue_config(h.home.path());
  EXPECT_FALSE(again.modified) << "a second apply finds everything routed";

  // Two results in a fixed order, config.json at index 0 and the YAML file at index 1, also when
  // only one of them was ever patched.
  auto restored = editor::remove_all(h.home.path());
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_TRUE(restored[0].restored);
  EXPECT_EQ(UserHome::read(h.json()), original) << "byte for byte";
  // The state goes with the restore, so the file counts as unmanaged again and can be patched
  // afresh below. The backup stays.
  EXPECT_FALSE(fs::exists(h.json().string() + ".quillmere-state.json"));
  EXPECT_TRUE(fs::exists(h.json().string() + ".bak"));
  EXPECT_FALSE(restored[1].restored);
  EXPECT_EQ(restored[1].error, std::nullopt) << "no state: not managed";

  // Patched, then edited by one byte: neither restored nor patched again.
  apply_continue_config(h.home.path());
  std::string edited = UserHome::read(h.json());
  // Overwrites the last byte instead of adding one, so the length is the same and a comparison of
  // sizes would not notice the edit.
  edited.back() = ' ';
  UserHome::write(h.json(), edited);
  EXPECT_EQ(editor::remove_all(h.home.path())[0].error, "config changed after Quillmere setup; left untouched");
  // Apply has to refuse as well: patching the edited file would record it as setup's own result,
  // and a later restore would then throw the user's edit away.
  EXPECT_EQ(apply_continue_config(h.home.path()).error, "config changed after Quillmere setup; left untouched");
  EXPECT_EQ(UserHome::read(h.json()), edited);
}

TEST(ContinueJson, FilesThatAreLeftAlone) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The last row is reported as a file that could not be read, not as bad JSON, since the byte
  // 0xFF does not occur in UTF-8. The byte-order mark row is otherwise a valid empty object, so
  // the mark alone causes the refusal.
  const Case cases[] = {
      {"byte-order mark", "\xef\xbb\xbf{}", "config.json is not valid JSON: Unexpected UTF-8 BOM"},
      {"not JSON", "{models: []}", "config.json is not valid JSON: "},
      {"array", "[1]", "config.json top-level is not a JSON object"},
      {"not UTF-8", "{\"a\": \"\xff\"}", "could not read "},
  };
  for (const auto& c : cases) {
    ContinueHome h;
    UserHome::write(h.json(), c.text);
    const auto r = apply_continue_config(h.home.path());
    ASSERT_TRUE(r.error) << c.name;
    // With position 0, rfind tests whether the message starts with the text; what follows it
    // varies with the parser or the path.
    EXPECT_EQ(r.error->rfind(c.error, 0), 0u) << *r.error;
    EXPECT_EQ(UserHome::read(h.json()), c.text) << c.name;
  }
  ContinueHome none;
  EXPECT_FALSE(apply_continue_config(none.home.path()).found);
  EXPECT_FALSE(fs::exists(none.root())) << "nothing created";
  // A `models` that is an object and not a list is skipped without an error, and the autocomplete
  // entry beside it is still patched.
  ContinueHome models_object;
  UserHome::write(models_object.json(),
                  R"({"models": {"provider": "openai"}, "tabAutocompleteModel": {"provider": "gemini"}})");
  const auto r = apply_continue_config(models_object.home.path());
  EXPECT_TRUE(r.models_patched.empty());
  EXPECT_TRUE(r.autocomplete_patched);
}

TEST(ContinueBoth, ApplyAllThenRemoveAllGivesBothFilesBack) {
  ContinueHome h;
  const std::string mine = R"({"models": [{"title": "GPT", "provider": "openai", "model": "gpt-4o"},)"
                           R"( {"title": "Local", "provider": "ollama", "model": "llama3"}]})";
  UserHome::write(h.json(), mine);
  // There is no YAML file yet, so one is created and takes over the models of config.json: the
  // title "GPT" turns up in it as a name.
  const auto applied = editor::apply_all(h.home.path());
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].models_patched, (std::vector<std::string>{"GPT", "Local"}));
  EXPECT_TRUE(applied[1].modified);
  const std::string yaml = UserHome::read(h.yaml());
  EXPECT_NE(yaml.find("name: GPT\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("apiBase: http://localhost:8080/providers/auto/v1"), std::string::npos);
  EXPECT_EQ(yaml.find("via Quillmere"), std::string::npos) << "an Ollama entry exists";
  EXPECT_NE(yaml.find("url: http://127.0.0.1:8000/mcp/"), std::string::npos);
  EXPECT_NE(yaml.find("- " + std::string(_CONTINUE_RULE)), std::string::npos);

  const auto restored = editor::remove_all(h.home.path());
  EXPECT_TRUE(restored[0].restored && restored[1].restored);
  EXPECT_EQ(UserHome::read(h.json()), mine);
  // The YAML file did not exist before apply, so giving back the earlier state means deleting it.
  EXPECT_FALSE(fs::exists(h.yaml()));

  editor::apply_all(h.home.path());
  // One blank at the end is enough to count as an edit. Each file has its own state, so the
  // refusal for config.json does not hold back the YAML file.
  UserHome::write(h.json(), UserHome::read(h.json()) + " ");
  const auto refused = editor::remove_all(h.home.path());
  EXPECT_EQ(refused[0].error, "config changed after Quillmere setup; left untouched");
  EXPECT_TRUE(refused[1].restored) << "the other file is still restored";
}

TEST(ContinueYaml, CreatedFromNothingAndSettled) {
  ContinueHome h;
  // The folder alone makes Continue count as found, although neither config file exists yet.
  fs::create_directories(h.root());
  const ApplyResult r = apply_continue_yaml_config(h.home.path());
  EXPECT_TRUE(r.found && r.modified);
  EXPECT_EQ(r.backup_path, std::nullopt);
  // With no OpenAI key stored, the entry added is the default local model.
  EXPECT_EQ(r.models_patched, std::vector<std::string>{"qwen2.5-coder:7b"});
  EXPECT_EQ(UserHome::read(h.yaml()), golden("continue_created.yaml"));
  const auto mtime = fs::last_write_time(h.yaml());
  const ApplyResult again = apply_continue_yaml_config(h.home.path());
  EXPECT_FALSE(again.modified);
  EXPECT_TRUE(again.models_patched.empty());
  // The time stamp shows that the second apply did not write at all; equal contents alone would
  // not prove it.
  EXPECT_EQ(fs::last_write_time(h.yaml()), mtime);

  // A newly stored key gives apply something to add even though the file was settled. The list
  // names only what this run changed. The file gets a fixed word in place of the key.
  h.keys->set_secret("quillmere", "api_key:openai", "sk-test");
  const ApplyResult with_key = apply_continue_yaml_config(h.home.path());
  EXPECT_EQ(with_key.models_patched, std::vector<std::string>{"gpt-4o-mini"});
  EXPECT_EQ(UserHome::read(h.yaml()).find("sk-test"), std::string::npos) << "no key in the file";
  EXPECT_NE(UserHome::read(h.yaml()).find("apiKey: quillmere-keychain"), std::string::npos);

  // The file has been written twice by now. The restore still deletes it, so the second apply must
  // not have recorded the first one's output as the user's original.
  const auto restored = editor::remove_all(h.home.path());
  EXPECT_TRUE(restored[1].restored);
  EXPECT_FALSE(fs::exists(h.yaml())) << "a created file is deleted";
}

TEST(ContinueYaml, UsersFilePatchedWithBackup) {
  ContinueHome h;
  h.keys->set_secret("quillmere", "api_key:openai", "sk-test");
  const std::string mine = fixture("continue_user.yaml");
  UserHome::write(h.yaml(), mine);
  const ApplyResult r = apply_continue_yaml_config(h.home.path());
  EXPECT_EQ(r.error, std::nullopt);
  // "Local Qwen" is expected twice, so the list keeps duplicates and is not a set of names.
  EXPECT_EQ(r.models_patched, (std::vector<std::string>{"Local Qwen", "Local Qwen", "gpt-4o-mini"}));
  ASSERT_TRUE(r.backup_path);
  EXPECT_EQ(UserHome::read(*r.backup_path), mine) << "the backup keeps the comments";
  EXPECT_EQ(UserHome::read(h.yaml()), golden("continue_user.patched.yaml"));
  EXPECT_FALSE(apply_continue_yaml_config(h.home.path()).modified);
  EXPECT_TRUE(editor::remove_all(h.home.path())[1].restored);
  EXPECT_EQ(UserHome::read(h.yaml()), mine);
}

// The user points the patched local model at another machine: neither a
// second apply nor the restore may take that edit away.
TEST(ContinueYaml, AnEditAfterThePatchIsLeftAlone) {
  ContinueHome h;
  h.keys->set_secret("quillmere", "api_key:openai", "sk-test");
  const std::string mine = fixture("continue_user.yaml");
  UserHome::write(h.yaml(), mine);
  ASSERT_TRUE(apply_continue_yaml_config(h.home.path()).modified);
  std::string edited = UserHome::read(h.yaml());
  const std::string routed = "apiBase: http://localhost:8080\n";
  // Has to stop the test here, because replace() with npos as its position throws.
  ASSERT_NE(edited.find(routed), std::string::npos) << edited;
  edited.replace(edited.find(routed), routed.size(), "apiBase: http://gpu-box:11434\n");
  UserHome::write(h.yaml(), edited);

  const ApplyResult again = apply_continue_yaml_config(h.home.path());
  EXPECT_EQ(again.error, std::string(CHANGED_SINCE_SETUP));
  EXPECT_FALSE(again.modified);
  const auto restored = editor::remove_all(h.home.path());
  EXPECT_EQ(restored[1].error, std::string(CHANGED_SINCE_SETUP));
  EXPECT_FALSE(restored[1].restored);
  EXPECT_EQ(UserHome::read(h.yaml()), edited);
  EXPECT_EQ(UserHome::read(h.yaml().string() + ".quillmere.bak"), mine) << "the backup stays for the user";
  // A refused restore keeps its state file, so later runs still know that the file was patched and
  // goes on being treated as changed.
  EXPECT_TRUE(fs::exists(h.yaml().string() + ".quillmere-state.json"));
}

TEST(ContinueYaml, SpellingsCarryOverAndFailures) {
  {
    ContinueHome h;
    // An existing config.yml is used under that name by apply and by removal. Creating a
    // config.yaml next to it would leave the user with two files. The YAML backup ends in
    // .quillmere.bak, unlike the plain .bak of config.json.
    UserHome::write(h.root() / "config.yml", "name: x\n");
    const auto r = apply_continue_yaml_config(h.home.path());
    EXPECT_EQ(r.config_path, h.root() / "config.yml");
    EXPECT_TRUE(fs::exists(h.root() / "config.yml.quillmere.bak"));
    EXPECT_FALSE(fs::exists(h.yaml()));
    EXPECT_EQ(editor::remove_all(h.home.path())[1].config_path, h.root() / "config.yml");
  }
  {
    ContinueHome h;
    // Covers the take-over from config.json. A title becomes the name and moves behind the other
    // keys, so the first entry reads provider, then name. An entry that already has a name keeps
    // both. Top-level keys such as "other" are not taken over.
    UserHome::write(h.json(), R"({"name": "J", "models": [{"title": "T", "provider": "anthropic"},
                                  {"title": "Both", "name": "N", "provider": "x"}], "other": 1})");
    const std::string json_before = UserHome::read(h.json());
    apply_continue_yaml_config(h.home.path());
    const std::string yaml = UserHome::read(h.yaml());
    EXPECT_EQ(yaml.rfind("name: J\nmodels:\n  - provider: anthropic\n    name: T\n  - title: Both\n    name: N\n", 0), 0u)
        << yaml;
    EXPECT_EQ(yaml.find("other"), std::string::npos);
    EXPECT_EQ(UserHome::read(h.json()), json_before);
  }
  struct Case {
    const char* text;
    const char* error;
  };
  // A key with no value, as in "models:", is null in YAML and is refused like any other value that
  // is not a list, not treated as absent. A second document, an object tag and an unclosed bracket
  // all end as a file that could not be read.
  const Case cases[] = {
      {"- a\n", "config.yaml top-level is not a YAML object"},
      {"models:\n", "config.yaml models is not a list"},
      {"mcpServers: {}\n", "config.yaml mcpServers is not a list"},
      {"rules: text\n", "config.yaml rules is not a list"},
      {"a: !python/object x\n", "config.yaml could not be read: "},
      {"a: 1\n---\nb: 2\n", "config.yaml could not be read: "},
      {"a: [\n", "config.yaml could not be read: "},
  };
  for (const auto& c : cases) {
    ContinueHome h;
    UserHome::write(h.yaml(), c.text);
    const auto r = apply_continue_yaml_config(h.home.path());
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.error->rfind(c.error, 0), 0u) << *r.error;
    EXPECT_EQ(UserHome::read(h.yaml()), c.text);
    // The contents are checked before the backup is made, so a refused file gains no neighbour.
    EXPECT_FALSE(fs::exists(h.yaml().string() + ".quillmere.bak")) << c.text;
  }
}

}  // namespace
