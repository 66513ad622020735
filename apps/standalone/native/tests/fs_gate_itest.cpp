// The workspace gate and the confinement, on real folders with a private HOME.

#include "../src/fs/walk.hpp"
#include "support/fs_fixture.hpp"

using namespace corvel::app;
using namespace corvel::app::fixture;
namespace stdfs = std::filesystem;

namespace {

// The path in the text is the resolved one, not the stored one: "/usr/../etc/" is reported as
// "/etc".
std::string protected_text(const stdfs::path& p, const std::string& what) {
  return "Workspace path " + p.string() + " is " + what + ".";
}

// Folds both outcomes into one string so a table row can hold either. The "ok:" prefix keeps an
// accepted path from being mistaken for an error text.
std::string root_or_error(FsWorld& w, const std::string& id) {
  auto r = fs::workspace_root(w.db(), id);
  return r ? "ok:" + r->string() : r.error();
}

}  // namespace

// Each row stores one path and compares the gate's whole answer. The folders are made first
// because a path that does not exist is refused as unavailable, which would hide the refusal the
// row is about.
TEST(WorkspaceGate, RefusalsInTheirOrderWithTheirTexts) {
  FsWorld w;
  const stdfs::path home = w.env.home();
  const stdfs::path data_parent = w.env.data_home();
  stdfs::create_directories(home / "Library" / "Mobile Documents" / "x");
  // Shares its first letters with ~/Library but is a different folder, so it must be accepted:
  // protection goes by whole path components.
  stdfs::create_directories(home / "LibraryArchive");
  stdfs::create_directories(data_parent / "other-app");
  stdfs::create_directories(w.base / "plain");
  write_file(w.base / "file.txt", "x");
  symlink_to((w.base / "plain").string(), w.base / "link-to-plain");

  struct Row {
    std::string stored;
    bool confirmed;
    std::string expected;
  };
  // The first row is a folder that is fine otherwise, so only the missing confirmation can refuse
  // it. Spaces around a stored path are trimmed, and a path of nothing but spaces counts as none
  // given. The length 2 in the NUL row is needed because a plain literal would end at the NUL.
  // "/usr" is refused but "/usr/share" is not, whereas ~/Library and the data folder are refused
  // with what lies below them. An accepted link comes back as its target.
  std::vector<Row> rows{
      {(w.base / "plain").string(), false, std::string(fs::kWorkspaceNotConfirmed)},
      {"  \t\n ", true, std::string(fs::kRootRequired)},
      {"  " + (w.base / "plain").string() + " \n", true, "ok:" + (w.base / "plain").string()},
      {(w.base / "missing").string(), true, std::string(fs::kRootUnavailable) + sys(ENOENT)},
      {(w.base / "file.txt" / "x").string(), true, std::string(fs::kRootUnavailable) + sys(ENOTDIR)},
      {(w.base / "file.txt").string(), true, std::string(fs::kRootNotDirectory)},
      {std::string((w.base / "plain").string() + std::string("\0x", 2)), true,
       std::string(fs::kRootUnavailable) + sys(EINVAL)},
      {"/", true, protected_text("/", "a protected system location")},
      {"/etc", true, protected_text("/etc", "a protected system location")},
      {"/usr", true, protected_text("/usr", "a protected system location")},
      {"/var", true, protected_text("/var", "a protected system location")},
      {"/usr/../etc/", true, protected_text("/etc", "a protected system location")},
      {"/usr/share", true, "ok:/usr/share"},
      {(home / "Library").string(), true, protected_text(home / "Library", "inside ~/Library")},
      {(home / "Library" / "Mobile Documents" / "x").string(), true,
       protected_text(home / "Library" / "Mobile Documents" / "x", "inside ~/Library")},
      {(home / "LibraryArchive").string(), true, "ok:" + (home / "LibraryArchive").string()},
      {data_parent.string(), true, protected_text(data_parent, "inside " + data_parent.string())},
      {(data_parent / "other-app").string(), true,
       protected_text(data_parent / "other-app", "inside " + data_parent.string())},
      {(w.base / "link-to-plain").string(), true, "ok:" + (w.base / "plain").string()},
  };
  for (const auto& r : rows) {
    std::string id = w.add(r.stored, r.confirmed);
    EXPECT_EQ(root_or_error(w, id), r.expected) << "stored: " << r.stored;
    // Removing the record keeps one row's workspace from being there while the next is checked.
    ASSERT_TRUE(workspace_delete(w.db(), id));
  }
  EXPECT_EQ(root_or_error(w, "no-such-id"), fs::kWorkspaceNotFound);
  EXPECT_EQ(root_or_error(w, ""), fs::kWorkspaceNotFound);
  // The mark is read afresh on every call: any non-zero value confirms, 0 does not.
  std::string id = w.add((w.base / "plain").string());
  // Writes the column directly, so values such as 2 can be stored. An ASSERT in here leaves only
  // the inner lambda, not the test; the checks after each call would still run.
  auto set_mark = [&](int v) {
    w.db().with_conn([&](sqlite3* c) {
      std::string q = "UPDATE workspaces SET from_dialog = " + std::to_string(v) + " WHERE id = '" + id + "'";
      ASSERT_EQ(sqlite3_exec(c, q.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    });
  };
  set_mark(0);
  EXPECT_EQ(root_or_error(w, id), fs::kWorkspaceNotConfirmed);
  set_mark(2);
  EXPECT_EQ(root_or_error(w, id), "ok:" + (w.base / "plain").string());
}

TEST(WorkspaceGate, WithoutXdgDataHomeTheLocalShareFolderIsProtected) {
  FsWorld w;
  ::unsetenv("XDG_DATA_HOME");
  stdfs::path share = w.env.home() / ".local" / "share";
  stdfs::create_directories(share / "app");
  std::string id = w.add((share / "app").string());
  // With the variable unset, the protected folder is taken to be .local/share under HOME, and the
  // text names that folder.
  EXPECT_EQ(root_or_error(w, id), protected_text(share / "app", "inside " + share.string()));
  // Without HOME ~/Library is no reason to refuse.
  stdfs::path lib = w.env.home() / "Library";
  stdfs::create_directories(lib);
  // The path is built and stored while HOME is still set. The table test above has ~/Library
  // refused under a set HOME; here it is accepted once HOME is gone.
  std::string lib_id = w.add(lib.string());
  ::unsetenv("HOME");
  EXPECT_EQ(root_or_error(w, lib_id), "ok:" + lib.string());
}

TEST(Confinement, RelativePathsResolveInsideTheRootOnly) {
  FsWorld w;
  const stdfs::path ws = w.ws;
  stdfs::create_directories(ws / "src" / "lib");
  // A real folder named "~", to show that the tilde is an ordinary name and is not expanded to
  // HOME.
  stdfs::create_directories(ws / "~");
  write_file(ws / "~" / "notes.txt", "n");
  write_file(ws / "README.md", "r");
  write_file(ws / "notes", "n");
  // These three names begin with two dots but are not the parent folder. The backslash is an
  // ordinary character in a name here, not a separator.
  write_file(ws / "...", "dots");
  write_file(ws / "..x", "dots");
  write_file(ws / "..\\x", "dots");
  stdfs::create_directories(w.base / "ws-evil");
  write_file(w.base / "ws-evil" / "secret", "s");
  stdfs::create_directories(w.base / "outside" / "deep");
  write_file(w.base / "outside" / "deep" / "f", "f");
  symlink_to("../ws-evil", ws / "l");         // sibling whose name has the root as prefix
  symlink_to("../outside", ws / "mid");       // a link in the middle of a path
  symlink_to("src/lib", ws / "inside-link");  // stays inside
  symlink_to("README.md", ws / "readme-link");
  std::string id = w.add(ws.string());
  auto root = fs::workspace_root(w.db(), id);
  ASSERT_TRUE(root) << root.error();
  // The rows below compare results with ws, which holds only if the gate hands back the very same
  // path.
  ASSERT_EQ(*root, ws);

  struct Row {
    std::string rel;
    std::string expected;
  };
  // An empty or blank path means the root itself, whose relative text is empty, hence a bare
  // "ok:". ".." is refused as written, even in "src/../README.md", which would end up inside.
  // Links are judged by where they lead: "inside-link" gives "src/lib", "mid/deep/f" is refused.
  // In the NUL row 11 is the nine characters of "README.md", the NUL and the "x".
  std::vector<Row> rows{
      {"", "ok:"},
      {"   ", "ok:"},
      {" \t\n", "ok:"},
      {".", "ok:"},
      {"./src//lib/", "ok:src/lib"},
      {"src/lib/.", "ok:src/lib"},
      {"/etc/hosts", std::string(fs::kAbsoluteRefused)},
      {"src/../../etc", std::string(fs::kParentRefused)},
      {"src/../README.md", std::string(fs::kParentRefused)},
      {"..", std::string(fs::kParentRefused)},
      {"missing.txt", std::string(fs::kPathUnavailable) + sys(ENOENT)},
      {"README.md/x", std::string(fs::kPathUnavailable) + sys(ENOTDIR)},
      {"l", std::string(fs::kPathEscapes)},
      {"l/secret", std::string(fs::kPathEscapes)},
      {"mid/deep/f", std::string(fs::kPathEscapes)},
      {"inside-link", "ok:src/lib"},
      {"readme-link", "ok:README.md"},
      {"~/notes.txt", "ok:~/notes.txt"},
      {"...", "ok:..."},
      {"..x", "ok:..x"},
      {"..\\x", "ok:..\\x"},
      // Mended: trimming a relative path let "notes " open "notes".
      {"notes ", std::string(fs::kPathUnavailable) + sys(ENOENT)},
      {" notes", std::string(fs::kPathUnavailable) + sys(ENOENT)},
      // Mended: a NUL is refused, never a truncation to "README.md".
      {std::string("README.md\0x", 11), std::string(fs::kPathUnavailable) + sys(EINVAL)},
  };
  for (const auto& r : rows) {
    auto got = fs::resolve_in_workspace(*root, r.rel);
    std::string text;
    if (got) {
      text = "ok:" + corvel::app::fs::detail::relative_text(*root, *got);
      // Checks containment apart from the expected text. The "/" matters: without it the sibling
      // ws-evil would pass as lying inside ws.
      EXPECT_TRUE(got->string() == ws.string() || got->string().starts_with(ws.string() + "/")) << *got;
    } else {
      text = got.error();
    }
    EXPECT_EQ(text, r.expected) << "relative: " << r.rel;
  }
}

TEST(Confinement, ALinkPlantedAfterTheCheckIsMetOnTheWalk) {
  FsWorld w;
  stdfs::create_directories(w.ws / "sub");
  write_file(w.ws / "sub" / "file", "inside");
  stdfs::create_directories(w.base / "outside");
  write_file(w.base / "outside" / "file", "outside");
  std::string id = w.add(w.ws.string());
  auto root = fs::workspace_root(w.db(), id);
  ASSERT_TRUE(root);
  // This path is the outcome of the check and is used unchanged below, while the folders under it
  // are swapped.
  auto target = fs::resolve_in_workspace(*root, "sub/file");
  ASSERT_TRUE(target);
  // The race: the folder becomes a link to the outside between the check and the open.
  stdfs::rename(w.ws / "sub", w.ws / "sub-old");
  symlink_to((w.base / "outside").string(), w.ws / "sub");
  // The path was accepted a moment ago, yet locate must look at the folders as they are now and
  // refuse the link that has taken the place of "sub".
  auto at = fs::detail::locate(*root, *target);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error(), fs::kPathEscapes);
  // The last component turned into a link: the file commands refuse it too.
  stdfs::remove(w.ws / "sub");
  stdfs::rename(w.ws / "sub-old", w.ws / "sub");
  // The result holds an open descriptor for the parent folder and the last name apart from it.
  // What happens to that last name afterwards is left to whoever opens it.
  auto at2 = fs::detail::locate(*root, *target);
  ASSERT_TRUE(at2);
  stdfs::remove(w.ws / "sub" / "file");
  symlink_to((w.base / "outside" / "file").string(), w.ws / "sub" / "file");
  struct stat st;
  // AT_SYMLINK_NOFOLLOW describes the link itself. Without it the call would report the regular
  // file outside.
  EXPECT_EQ(::fstatat(at2->dir.get(), at2->name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // O_NOFOLLOW makes the open fail when the last component is a link. errno is read straight
  // after, before another call can change it.
  EXPECT_EQ(::openat(at2->dir.get(), at2->name.c_str(), O_RDONLY | O_NOFOLLOW), -1);
  EXPECT_EQ(errno, ELOOP);
}
