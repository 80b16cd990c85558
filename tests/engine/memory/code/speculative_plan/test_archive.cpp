// Unpacking a commit's tar into the run's copy: members are refused before
// anything of them is written when they would land, link or lead outside the
// copy, and nothing outside the copy is ever created, changed or followed.
#include "engine/memory/code/speculative_plan/archive.hpp"

#include "support/test_env.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

namespace fs = std::filesystem;
namespace sp = engine::memory::speculative_plan;

namespace {

// Builds small tar archives in memory, unpacks each into a fresh workspace and compares the
// outcome and the tree left behind with what is expected. A list of Member values goes through
// tar() to become bytes, and Unpack::unpack hands those to unpack_archive_bytes and turns an
// exception into a string. listing() reads trees back, both for the expected contents and to show
// that the neighbouring folder did not change. Every unpack call replaces temp_ and base_, so ws()
// refers to the latest call.
struct Member {
  std::string name;
  char kind;            // 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link, 'c' device, 'p' fifo
  std::string content;  // file bytes, or the link's target
  int perm = 0644;
};

std::string tar(const std::vector<Member>& members) {
  // The whole archive, headers and padding included, has to fit into this 1 MiB, because
  // libarchive writes into the given memory and does not grow it.
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const Member& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(m.perm));
    archive_entry_set_uid(e, 0);
    switch (m.kind) {
      case 'f':
        archive_entry_set_filetype(e, AE_IFREG);
        // The size has to be known before the header is written: libarchive accepts only as many
        // data bytes as the header declares.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.content.c_str());
        break;
      case 'h':
        // A hard link has no file type of its own. The entry stays a regular file and the link
        // target marks it; no data follows, since only kind 'f' writes any.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.content.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    archive_write_header(a, e);
    if (m.kind == 'f') archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and brings used up to date, so it must come before the
  // resize below.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// What a tree holds, links as "-> target", files as their bytes, without
// following anything.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Purely textual, so a link keeps its own name; fs::relative would resolve it and list it
    // under its target.
    const std::string rel = it->path().lexically_relative(root).string();
    // Links are asked about first because is_directory() follows them: "pkg/sub -> ." would
    // otherwise be listed as a plain folder, and a dangling link as an empty file.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "/";
    else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// Unpacks into <temp>/workspace beside <temp>/outside (one file); answers
// "ok" or the refusal, and checks that <temp> besides the workspace is as it
// was.
class Unpack : public ::testing::Test {
 protected:
  std::string unpack(const std::vector<Member>& members) {
    // A new directory for every call, so the rows of a table cannot see each other's files.
    temp_ = std::make_unique<testsupport::TempDir>();
    base_ = fs::canonical(temp_->path());
    fs::create_directories(base_ / "workspace");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside/calc.py") << "x = 1\n";
    const auto before = listing(base_ / "outside");
    const std::string bytes = tar(members);
    std::string outcome = "ok";
    try {
      sp::unpack_archive_bytes(bytes.data(), bytes.size(), base_ / "workspace");
    } catch (const sp::ExtractionError& e) {
      outcome = e.what();
    } catch (const std::system_error& e) {
      // Only the code's message is kept, without the path, so that the expected text does not
      // depend on the temporary directory's name.
      outcome = std::string("os:") + e.code().message();
    }
    // Catches what listing "outside" would miss: "pkg/../../new.py" would land directly in base_,
    // next to both folders. Directory order is unspecified, hence the sort.
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(base_)) top.push_back(entry.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"outside", "workspace"}));
    EXPECT_EQ(listing(base_ / "outside"), before);
    return outcome;
  }
  fs::path ws() const { return base_ / "workspace"; }
  std::unique_ptr<testsupport::TempDir> temp_;
  fs::path base_;
};

TEST_F(Unpack, RefusalsTable) {
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::string outcome;
  };
  // The targets show why cancelling ".." as text is not enough. For "a/b", "../y/z/../../outside"
  // reads as workspace/outside, but once y and z are links to ".", "y/z" is the workspace itself
  // and the two ".." climb out of it. The last row differs in kind: an existing path is reported
  // as a system error, not as a refusal.
  const std::vector<Case> cases = {
      {"parent name", {{"../outside/new.py", 'f', "x"}}, "'../outside/new.py' lies outside the destination"},
      {"parent inside a name", {{"pkg/../../new.py", 'f', "x"}}, "'pkg/../../new.py' lies outside the destination"},
      {"absolute link", {{"tessary_orvo/etc", 'l', "/etc"}}, "'tessary_orvo/etc' is a link to an absolute path"},
      {"link up and out", {{"out", 'l', "../outside"}}, "'out' is a link to a path outside the destination"},
      {"link out through a missing name", {{"out", 'l', "x/../../outside"}},
       "'out' is a link to a path outside the destination"},
      {"file through a link to the root's parent",
       {{"here", 'l', "."}, {"here/../outside/calc.py", 'f', "y"}},
       "'here/../outside/calc.py' lies outside the destination"},
      // Each link looks inside when it is unpacked; once "y" is there, "a"
      // leads to the copy's parent. Nothing may follow it later.
      {"links that lead out only together", {{"a", 'l', "y/../outside"}, {"y", 'l', "."}},
       "'a' is a link to a path outside the destination"},
      {"deeper links that lead out only together",
       {{"a/b", 'l', "../y/z/../../outside"}, {"y", 'l', "."}, {"z", 'l', "."}},
       "'a/b' is a link to a path outside the destination"},
      {"hard link to an absolute path", {{"h", 'h', "/etc/passwd"}}, "'h' is a link to an absolute path"},
      {"hard link out", {{"h", 'h', "../outside/calc.py"}}, "'h' is a link to a path outside the destination"},
      {"device", {{"null", 'c', ""}}, "'null' is a special file"},
      {"fifo", {{"pipe", 'p', ""}}, "'pipe' is a special file"},
      {"file over a link", {{"l", 'l', "a.py"}, {"l", 'f', "x"}}, "os:File exists"},
  };
  for (const auto& c : cases) EXPECT_EQ(unpack(c.members), c.outcome) << c.name;
}

TEST_F(Unpack, AcceptedMembersLandInsideWithCleanModes) {
  // A leading slash is dropped, and links are fine while they stay inside, even when dangling. A
  // symbolic link's target counts from its own folder ("../pkg/ro.py"), a hard link's from the
  // root of the archive ("pkg/ro.py").
  ASSERT_EQ(unpack({
                {"/abs.py", 'f', "a", 0644},
                {"pkg/", 'd', "", 0777},
                {"pkg/run.sh", 'f', "r", 04777},
                {"pkg/ro.py", 'f', "o", 0400},
                {"pkg/gx.py", 'f', "g", 0070},
                {"pkg/sub", 'l', "."},
                {"pkg/sub/via_link.py", 'f', "v"},
                {"pkg/up", 'l', "../pkg/ro.py"},
                {"hard.py", 'h', "pkg/ro.py"},
                {"dangling", 'l', "later/x.py"},
            }),
            "ok");
  // via_link.py went in through pkg/sub, which points at pkg, so it appears once, directly in pkg.
  // The listing does not descend into the link.
  EXPECT_EQ(listing(ws()), (std::map<std::string, std::string>{{"abs.py", "a"},
                                                               {"dangling", "-> later/x.py"},
                                                               {"hard.py", "o"},
                                                               {"pkg", "/"},
                                                               {"pkg/gx.py", "g"},
                                                               {"pkg/ro.py", "o"},
                                                               {"pkg/run.sh", "r"},
                                                               {"pkg/sub", "-> ."},
                                                               {"pkg/up", "-> ../pkg/ro.py"},
                                                               {"pkg/via_link.py", "v"}}));
  const auto mode = [&](const std::string& rel) { return fs::status(ws() / rel).permissions(); };
  using P = fs::perms;
  EXPECT_EQ(mode("abs.py"), P(0644));
  EXPECT_EQ(mode("pkg/run.sh"), P(0755));  // set-id bits and group/other write dropped
  EXPECT_EQ(mode("pkg/ro.py"), P(0600));   // owner read and write always
  // Traced for 0070: the owner gains read and write (0600), the group keeps read (0040), loses
  // write, and loses execute because the owner has none, which gives 0640.
  EXPECT_EQ(mode("pkg/gx.py"), P(0640));   // execute only with the owner's
}

// Calls the unpacker directly, since unpack() would build a valid tar and turn the exception into
// a string. The 1024 bytes fill two 512-byte tar blocks, neither of them a valid header.
TEST_F(Unpack, UnreadableBytesAreAnExtractionError) {
  temp_ = std::make_unique<testsupport::TempDir>();
  const std::string junk(1024, 'j');
  EXPECT_THROW(sp::unpack_archive_bytes(junk.data(), junk.size(), temp_->path()), sp::ExtractionError);
}

}  // namespace
