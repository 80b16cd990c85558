// Registering the MCP endpoint with Cursor, Google Antigravity and Continue
// in a temporary home: what changes, what stays byte for byte, backups,
// modes, and the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/mcp_tools/client_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = engine::mcp_tools;

// Binary mode keeps CRLF and a missing final newline as they are, which the byte comparisons below
// depend on. A path that cannot be opened gives an empty string, so a missing file fails against
// non-empty expected text instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Sets the mode explicitly, so the result does not depend on the umask. The temporary stream is
// destroyed at the end of its statement, which flushes and closes the file before the permissions
// change. Existing content is truncated.
void put(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}
// Appends to the whole file name: quillmere.json becomes quillmere.json.quillmere.bak.
// replace_extension would lose the .json part.
fs::path with_bak(const fs::path& p) {
  fs::path out = p;
  out += ".quillmere.bak";
  return out;
}
// The mask drops the file type bits and leaves the permission bits. Because st starts zeroed, a
// failed stat gives 0, which cannot match the expected 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Every path hangs off a temporary directory that stands in for the home, and gtest builds a new
// fixture per test, so no test sees another's files. The locations are spelled out here rather
// than taken from _targets, so a changed location in the code under test shows up as a failure.
class ClientConfig : public ::testing::Test {
 protected:
  fs::path home() const { return dir.path(); }
  fs::path cursor() const { return home() / ".cursor" / "mcp.json"; }
  fs::path antigravity() const { return home() / ".gemini" / "antigravity" / "mcp_config.json"; }
  fs::path continue_yaml() const { return home() / ".continue" / "mcpServers" / "quillmere.yaml"; }
  fs::path continue_json() const { return home() / ".continue" / "mcpServers" / "quillmere.json"; }
  testsupport::TempDir dir;
};

const std::string kUserCursor =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"other\": {\n"
    "      \"command\": \"npx\",\n"
    "      \"env\": {\n"
    "        \"TOKEN\": \"s3cr\\u00e9t\",\n"
    "        \"LIMIT\": 98765432109876543210,\n"
    "        \"RATIO\": 0.1\n"
    "      }\n"
    "    }\n"
    "  },\n"
    "  \"theme\": \"dark\"\n"
    "}\n";

TEST_F(ClientConfig, CursorFileKeepsEverythingElseByteForByte) {
  put(cursor(), kUserCursor);  // 0600, it holds a token
  // The set selects clients by label, and only selected clients produce a result, hence exactly
  // one entry.
  auto first = mcp::apply_all(home(), std::set<std::string>{"Cursor"});
  ASSERT_EQ(first.size(), 1u);
  // The streamed message is evaluated only when the expectation fails, which is exactly when error
  // holds a value to dereference.
  EXPECT_FALSE(first[0].error) << *first[0].error;
  EXPECT_TRUE(first[0].modified);
  const std::string applied = slurp(cursor());
  // The new entry goes last in mcpServers, in the file's two-space indentation. The only other
  // change is the comma after the closing brace of "other".
  EXPECT_EQ(applied,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"other\": {\n"
            "      \"command\": \"npx\",\n"
            "      \"env\": {\n"
            "        \"TOKEN\": \"s3cr\\u00e9t\",\n"
            "        \"LIMIT\": 98765432109876543210,\n"
            "        \"RATIO\": 0.1\n"
            "      }\n"
            "    },\n"
            "    \"quillmere\": {\n"
            "      \"url\": \"http://127.0.0.1:8000/mcp/\"\n"
            "    }\n"
            "  },\n"
            "  \"theme\": \"dark\"\n"
            "}\n");
  EXPECT_EQ(mode_of(cursor()), 0600u);
  const fs::path backup = home() / ".cursor" / "mcp.json.quillmere.bak";
  EXPECT_EQ(slurp(backup), kUserCursor);

  // An entry that already equals the wanted one counts as no change, so a repeated apply must
  // leave the file's bytes alone.
  auto second = mcp::apply_all(home(), std::set<std::string>{"Cursor"});
  EXPECT_FALSE(second[0].modified);
  EXPECT_EQ(slurp(cursor()), applied);

  // Removal has to take out the comma that apply added as well as the entry, or the text would
  // differ from the original. The backup outlives the removal, and a second removal finds nothing
  // to do.
  auto removed = mcp::remove_all(home(), std::set<std::string>{"Cursor"});
  EXPECT_TRUE(removed[0].removed);
  EXPECT_EQ(slurp(cursor()), kUserCursor);
  EXPECT_EQ(mode_of(cursor()), 0600u);
  EXPECT_EQ(slurp(backup), kUserCursor);
  EXPECT_FALSE(mcp::remove_all(home(), std::set<std::string>{"Cursor"})[0].removed);
}

TEST_F(ClientConfig, FreshHomeGetsThreeFilesThenNothingChanges) {
  // Without a set all three clients run, and the results come in a stable order that the
  // index-based checks here and in other tests rely on.
  auto first = mcp::apply_all(home());
  ASSERT_EQ(first.size(), 3u);
  const std::vector<std::string> labels = {"Cursor", "Google Antigravity", "Continue"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first[i].client, labels[i]);
    EXPECT_TRUE(first[i].modified) << labels[i];
    EXPECT_FALSE(first[i].error);
  }
  // Antigravity's entry names its address serverUrl, where Cursor's uses url.
  EXPECT_EQ(first[1].path, antigravity());
  EXPECT_EQ(slurp(antigravity()),
            "{\n  \"mcpServers\": {\n    \"quillmere\": {\n      \"serverUrl\": \"http://127.0.0.1:8000/mcp/\"\n    }\n  }\n}\n");
  // The YAML is compared as parsed values, so its layout is not pinned here.
  EXPECT_EQ(mcp::_read_yaml(continue_yaml()), mcp::_continue_definition());
  // There was no earlier file to preserve, so no backup appears.
  EXPECT_FALSE(fs::exists(home() / ".cursor" / "mcp.json.quillmere.bak"));
  EXPECT_EQ(mode_of(cursor()), 0600u);

  const std::string before = slurp(cursor()) + slurp(antigravity()) + slurp(continue_yaml());
  for (const auto& r : mcp::apply_all(home())) EXPECT_FALSE(r.modified || r.error) << r.client;
  EXPECT_EQ(slurp(cursor()) + slurp(antigravity()) + slurp(continue_yaml()), before);

  auto removed = mcp::remove_all(home());
  for (const auto& r : removed) EXPECT_TRUE(r.removed) << r.client;
  // Made by the apply and holding nothing else: the files and their folders go.
  for (const fs::path& made : {home() / ".cursor", home() / ".gemini", home() / ".continue"})
    EXPECT_FALSE(fs::exists(made)) << made;

  // A file of the user's comes back with its own bytes.
  const std::string own = "{ \"mcpServers\" : { \"mine\": {\"url\": \"http://mine\"} },\r\n  \"theme\": 1 }";
  // This text has uneven spacing, one CRLF and no final newline, so a removal that reformatted the
  // document could not reproduce it.
  testsupport::UserHome::write(cursor(), own);
  ASSERT_TRUE(mcp::apply_all(home(), std::set<std::string>{"Cursor"})[0].modified);
  ASSERT_TRUE(mcp::remove_all(home(), std::set<std::string>{"Cursor"})[0].removed);
  EXPECT_EQ(slurp(cursor()), own);
}

TEST_F(ClientConfig, NothingAppliedNothingRemovedNothingCreated) {
  // Having nothing to remove is neither a removal nor an error, and even looking must not leave a
  // folder behind in the empty home.
  auto removed = mcp::remove_all(home());
  ASSERT_EQ(removed.size(), 3u);
  for (const auto& r : removed) EXPECT_FALSE(r.removed || r.error) << r.client;
  EXPECT_TRUE(fs::is_empty(home()));
  // An empty set selects no client, whereas leaving the argument out selects all of them.
  EXPECT_TRUE(mcp::apply_all(home(), std::set<std::string>{}).empty());
  // An unknown label is ignored: it yields neither a result nor an error.
  auto only = mcp::apply_all(home(), std::set<std::string>{"Continue", "Unknown"});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].client, "Continue");
  EXPECT_FALSE(fs::exists(cursor()));
}

TEST_F(ClientConfig, AntigravityFileFollowsWhichFolderExists) {
  // The path is worked out from the folders present at each call. With neither folder it is
  // .gemini/antigravity, with only .gemini/config it moves there, and once .gemini/antigravity
  // exists that one wins again, even though the config folder already holds a file.
  EXPECT_EQ(mcp::_targets(home())[1].path, antigravity());
  fs::create_directories(home() / ".gemini" / "config");
  EXPECT_EQ(mcp::_targets(home())[1].path, home() / ".gemini" / "config" / "mcp_config.json");
  mcp::apply_all(home(), std::set<std::string>{"Google Antigravity"});
  EXPECT_TRUE(fs::exists(home() / ".gemini" / "config" / "mcp_config.json"));
  fs::create_directories(home() / ".gemini" / "antigravity");
  EXPECT_EQ(mcp::_targets(home())[1].path, antigravity());
}

TEST_F(ClientConfig, FaultyFilesAreReportedAndLeftAlone) {
  // The trailing comma and the missing last brace make this unparsable, so there is no document to
  // edit and apply must stop before writing either the file or a backup.
  const std::string broken = "{\"mcpServers\": {\"x\": 1,}\n";
  put(cursor(), broken);
  // This one parses, but mcpServers is an array, so there is no object to add an entry to.
  put(antigravity(), "{\"mcpServers\": [1, 2]}", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto results = mcp::apply_all(home());
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0].error);
  EXPECT_EQ(slurp(cursor()), broken);
  EXPECT_FALSE(fs::exists(home() / ".cursor" / "mcp.json.quillmere.bak"));
  EXPECT_EQ(results[1].error, std::optional<std::string>("mcpServers is not a JSON object"));
  EXPECT_TRUE(results[2].modified);  // the others still run
  // Removal is more lenient than apply: an array cannot contain the entry, so it reports nothing
  // removed and no error.
  auto removed = mcp::remove_all(home());
  EXPECT_FALSE(removed[1].error);
  EXPECT_FALSE(removed[1].removed);
  EXPECT_EQ(slurp(antigravity()), "{\"mcpServers\": [1, 2]}");

  put(cursor(), "[1]");
  EXPECT_EQ(mcp::apply_all(home(), std::set<std::string>{"Cursor"})[0].error,
            std::optional<std::string>("top level is not a JSON object"));
  put(cursor(), "  \n");  // blank: an empty object, backed up before the change
  EXPECT_TRUE(mcp::apply_all(home(), std::set<std::string>{"Cursor"})[0].modified);
  EXPECT_EQ(slurp(home() / ".cursor" / "mcp.json.quillmere.bak"), "  \n");
}

TEST_F(ClientConfig, EditedEntriesAreReplacedOnApplyAndKeptOnRemove) {
  // The entry has the managed name but port 9999 instead of 8000. Remove compares the value as
  // well as the name and leaves an edited entry in place, while apply overwrites it with the
  // current address.
  put(cursor(), "{\"mcpServers\": {\"quillmere\": {\"url\": \"http://127.0.0.1:9999/mcp/\"}}}");
  put(home() / ".cursor" / "mcp.json.quillmere.bak", "older backup");
  EXPECT_TRUE(mcp::remove_all(home(), std::set<std::string>{"Cursor"})[0].error == std::nullopt);
  EXPECT_FALSE(mcp::remove_all(home(), std::set<std::string>{"Cursor"})[0].removed);
  EXPECT_TRUE(mcp::apply_all(home(), std::set<std::string>{"Cursor"})[0].modified);
  EXPECT_NE(slurp(cursor()).find("http://127.0.0.1:8000/mcp/"), std::string::npos);
  EXPECT_EQ(slurp(home() / ".cursor" / "mcp.json.quillmere.bak"), "older backup");  // never overwritten
}

TEST_F(ClientConfig, ContinueLegacyAndForeignFiles) {
  const std::string legacy_old =
      R"({"name":"Quillmere MCP","version":"1.0.0","schema":"v1","mcpServers":[{"name":"Quillmere","type":"streamable-http","url":"http://127.0.0.1:8000/mcp"}]})";
  // The legacy address ends in /mcp without the slash that the current definition has, and the
  // file must still be recognised as managed. Apply then writes the YAML and leaves the JSON only
  // as a backup.
  put(continue_json(), legacy_old);
  auto r = mcp::apply_all(home(), std::set<std::string>{"Continue"});
  EXPECT_TRUE(r[0].modified);
  EXPECT_FALSE(fs::exists(continue_json()));
  EXPECT_EQ(slurp(with_bak(continue_json())), legacy_old);
  EXPECT_EQ(mcp::_read_yaml(continue_yaml()), mcp::_continue_definition());

  // YAML present and equal, a legacy file again: only the legacy file goes.
  put(continue_json(), legacy_old);
  // The YAML needs no rewrite in this round, yet modified is true because dropping the legacy file
  // counts as a change.
  const std::string yaml = slurp(continue_yaml());
  r = mcp::apply_all(home(), std::set<std::string>{"Continue"});
  EXPECT_TRUE(r[0].modified);
  EXPECT_FALSE(fs::exists(continue_json()));
  EXPECT_EQ(slurp(continue_yaml()), yaml);

  // A JSON file with other content blocks the apply with an error. It is deleted by hand
  // afterwards so that the next error can only come from the YAML.
  put(continue_json(), R"({"name":"mine"})");
  r = mcp::apply_all(home(), std::set<std::string>{"Continue"});
  EXPECT_EQ(r[0].error, std::optional<std::string>("Continue's quillmere.json already exists and is not managed by Quillmere"));
  fs::remove(continue_json());

  // Compared as typed values: a float version is not the text "1.0.0".
  put(continue_yaml(), "name: Quillmere MCP\nversion: 1.0\nschema: v1\nmcpServers: []\n");
  r = mcp::apply_all(home(), std::set<std::string>{"Continue"});
  EXPECT_EQ(r[0].error, std::optional<std::string>("Continue's quillmere.yaml already exists and is not managed by Quillmere"));
  // Where apply reports a foreign file as an error, remove just leaves it and reports nothing
  // removed.
  EXPECT_FALSE(mcp::remove_all(home(), std::set<std::string>{"Continue"})[0].removed);
  EXPECT_TRUE(fs::exists(continue_yaml()));
  // Differently spelled but equal YAML is ours.
  put(continue_yaml(),
      "{name: 'Quillmere MCP', version: \"1.0.0\", schema: v1, mcpServers: [{name: Quillmere, type: streamable-http, "
      "url: 'http://127.0.0.1:8000/mcp/'}]}\n");
  EXPECT_TRUE(mcp::remove_all(home(), std::set<std::string>{"Continue"})[0].removed);

  // The unclosed bracket makes the YAML unreadable. Removal reads it first and gives up on this
  // client, so even a legacy file it would recognise stays.
  put(continue_yaml(), "name: [unclosed\n");
  put(continue_json(), legacy_old);
  auto bad = mcp::remove_all(home(), std::set<std::string>{"Continue"});
  EXPECT_TRUE(bad[0].error);
  EXPECT_TRUE(fs::exists(continue_json()));  // not examined after the failure
}

}  // namespace
