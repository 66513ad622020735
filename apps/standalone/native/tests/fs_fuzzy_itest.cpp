// The fuzzy file index.

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <set>

#include "support/fs_fixture.hpp"

using namespace corvel::app;
using namespace corvel::app::fixture;
namespace stdfs = std::filesystem;

namespace {

// A folder gets a trailing slash, so comparing these strings checks is_dir as well as the path: a
// folder "pkg" gives "pkg/", a file or a link of that name gives "pkg". The order of the walk is
// kept.
std::vector<std::string> paths_of(const std::vector<fs::FuzzyEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.path + (e.is_dir ? "/" : ""));
  return out;
}

// Drops the order of the walk and folds duplicates together, so a test that must notice an entry
// listed twice has to compare the size of the list too.
std::set<std::string> set_of(const std::vector<fs::FuzzyEntry>& list) {
  auto v = paths_of(list);
  return {v.begin(), v.end()};
}

}  // namespace

TEST(FuzzyIndex, PruneListAndWhatIsListed) {
  FsWorld w;
  const stdfs::path r = w.ws;
  // The first eight names are expected to be pruned as they stand. The ninth, .githubx, guards
  // against matching .github by prefix. The nested file makes a folder that is walked by mistake
  // show up with its contents.
  for (const char* d : {".git", "node_modules", "dist", "build", "target", ".next", ".turbo", ".cache", ".githubx"}) {
    stdfs::create_directories(r / d / "inner");
    write_file(r / d / "inner" / "f", "x");
  }
  stdfs::create_directories(r / ".github" / "workflows");
  write_file(r / ".github" / "workflows" / "ci.yml", "x");
  write_file(r / ".env", "x");
  write_file(r / "README.md", "x");
  stdfs::create_directories(r / "pkg" / "src");
  write_file(r / "pkg" / "src" / "a.ts", "x");
  stdfs::create_directories(r / "pkg" / "node_modules" / "dep");  // pruned at any depth
  stdfs::create_directories(r / "real-modules");
  write_file(r / "real-modules" / "m.js", "x");
  symlink_to("real-modules", r / "pkg" / "node_modules-link");
  symlink_to("../real-modules", r / "pkg" / "src" / "node_modules");  // a link: listed as a file
  write_file(r / "dist-file", "x");
  write_file(r / "build", "a file named build is listed");
  auto got = fs::fs_fuzzy_index(r.string(), 1000);
  EXPECT_EQ(set_of(got),
            (std::set<std::string>{".github/", ".github/workflows/", ".github/workflows/ci.yml", ".env", "README.md",
                                   "pkg/", "pkg/src/", "pkg/src/a.ts", "pkg/src/node_modules", "pkg/node_modules-link",
                                   "real-modules/", "real-modules/m.js", "dist-file"}));
  for (const auto& e : got) {
    // The set above already shows that this link has no trailing slash. Here the name is checked
    // too: it is the last component alone, not the whole path.
    if (e.path == "pkg/src/node_modules") {
      EXPECT_FALSE(e.is_dir);
      EXPECT_EQ(e.name, "node_modules");
    }
  }
  EXPECT_TRUE(fs::is_pruned_dir_name(".githubx"));
  EXPECT_TRUE(fs::is_pruned_dir_name(".x"));
  // Names are matched whole: "builds" is kept although it begins with "build", and .github is the
  // exception among the dot folders tried here.
  EXPECT_FALSE(fs::is_pruned_dir_name(".github"));
  EXPECT_FALSE(fs::is_pruned_dir_name("github"));
  EXPECT_FALSE(fs::is_pruned_dir_name("builds"));
}

TEST(FuzzyIndex, FileSizeLimitAndLinks) {
  FsWorld w;
  const stdfs::path r = w.ws;
  // 3 << 20 is 3145728 bytes. This file is expected to be left out, while the link to it below is
  // listed, so the size of a link's target does not count.
  write_file(r / "big", std::string(3 << 20, 'x'));
  write_file(r / "exact", std::string(fs::kFuzzyFileLimit, 'x'));
  // One byte decides: a file of exactly kFuzzyFileLimit bytes is listed, one of kFuzzyFileLimit +
  // 1 is not.
  write_file(r / "over", std::string(fs::kFuzzyFileLimit + 1, 'x'));
  symlink_to("big", r / "big-link");
  stdfs::create_directories(r / "folder");
  write_file(r / "folder" / "inside", "x");
  symlink_to("folder", r / "folder-link");
  auto got = fs::fs_fuzzy_index(r.string(), 100);
  // "folder-link" has no slash and there is no "folder-link/inside": a link to a folder counts as
  // a file and is not walked.
  EXPECT_EQ(set_of(got), (std::set<std::string>{"exact", "big-link", "folder/", "folder/inside", "folder-link"}));
}

TEST(FuzzyIndex, MaxDepthFirstOrderAndRootForms) {
  FsWorld w;
  // The tree sits one level below the workspace so that it has a name, "x", which the relative
  // forms at the end can spell in several ways.
  const stdfs::path r = w.ws / "x";
  for (int i = 0; i < 10; ++i) {
    stdfs::create_directories(r / ("d" + std::to_string(i)) / "sub");
    for (int j = 0; j < 50; ++j) write_file(r / ("d" + std::to_string(i)) / "sub" / ("f" + std::to_string(j)), "x");
    for (int j = 0; j < 48; ++j) write_file(r / ("d" + std::to_string(i)) / ("g" + std::to_string(j)), "x");
  }
  auto all = fs::fs_fuzzy_index(r.string(), 100000);
  // Each of the ten folders gives itself, its "sub", 50 files in "sub" and 48 beside it: 100
  // entries, 1000 in all.
  ASSERT_EQ(all.size(), 10u * (2 + 50 + 48));
  // Depth first: a folder before its contents, and its contents before its next sibling.
  std::vector<std::string> dirs_open;
  // dirs_open is the chain of folders around the current entry. After "d0/sub/f7" the chain is d0,
  // d0/sub; a following "d0/g3" pops d0/sub and must have d0 as its parent. If another file of
  // d0/sub came later, the top would still be d0 and the check would fail. The added "/" keeps
  // d0/sub from passing as a parent of "d0/subx".
  for (const auto& e : all) {
    while (!dirs_open.empty() && !e.path.starts_with(dirs_open.back() + "/")) dirs_open.pop_back();
    std::string parent = e.path.find('/') == std::string::npos ? "" : e.path.substr(0, e.path.rfind('/'));
    EXPECT_EQ(parent, dirs_open.empty() ? "" : dirs_open.back()) << e.path;
    if (e.is_dir) dirs_open.push_back(e.path);
  }
  EXPECT_EQ(fs::fs_fuzzy_index(r.string(), 0).size(), 0u);
  auto first = fs::fs_fuzzy_index(r.string(), 200);
  // The size has to be settled first, because this form of std::equal takes no end for the second
  // range and would read past a shorter one.
  ASSERT_EQ(first.size(), 200u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
  // "./x", "x/." and "x//" give the same paths as "x".
  auto cwd = stdfs::current_path();
  // The current folder belongs to the whole process and is put back at the end. The checks in
  // between are EXPECT, not ASSERT, since an ASSERT that fails would return before that.
  stdfs::current_path(w.ws);
  auto plain = paths_of(fs::fs_fuzzy_index("x", 100000));
  EXPECT_EQ(plain, paths_of(all));
  for (const char* form : {"./x", "x/.", "x//", "x/", "./x/./"})
    EXPECT_EQ(paths_of(fs::fs_fuzzy_index(form, 100000)), plain) << form;
  stdfs::current_path(cwd);
}

TEST(FuzzyIndex, RootsThatAreMissingFilesLinksOrHidden) {
  FsWorld w;
  EXPECT_TRUE(fs::fs_fuzzy_index((w.base / "missing").string(), 10).empty());
  write_file(w.base / "file", "x");
  EXPECT_TRUE(fs::fs_fuzzy_index((w.base / "file").string(), 10).empty());
  // Roots that cannot be walked give an empty list, not an error, and that includes the empty
  // string.
  EXPECT_TRUE(fs::fs_fuzzy_index("", 10).empty());
  stdfs::create_directories(w.base / ".dotfiles" / ".config");
  write_file(w.base / ".dotfiles" / "zshrc", "x");
  // Pruning by name applies below the root, not to the root itself: .dotfiles is walked although
  // its name starts with a dot, while .config inside it is left out.
  EXPECT_EQ(set_of(fs::fs_fuzzy_index((w.base / ".dotfiles").string(), 10)), (std::set<std::string>{"zshrc"}));
  // A link given as the root is followed, unlike a link met during the walk.
  symlink_to((w.base / ".dotfiles").string(), w.base / "dots-link");
  EXPECT_EQ(set_of(fs::fs_fuzzy_index((w.base / "dots-link").string(), 10)), (std::set<std::string>{"zshrc"}));
  // A name with a broken byte comes back with U+FFFD.
  write_file(w.base / ".dotfiles" / "bad\xFE", "x");
  auto got = fs::fs_fuzzy_index((w.base / ".dotfiles").string(), 10);
  // The single byte FE becomes the three bytes EF BF BD, so the listed path no longer equals the
  // name on disk.
  EXPECT_TRUE(set_of(got).contains("bad\xEF\xBF\xBD"));
}

TEST(FuzzyIndex, ADeepTreeHoldsFewDescriptors) {
  FsWorld w;
  stdfs::path p = w.ws / "deep";
  const int depth = 120;
  for (int i = 0; i < depth; ++i) {
    p /= "d";
    stdfs::create_directories(p);
    write_file(p / "f", "x");
  }
  // Only a handful of descriptors beyond those already open are allowed during the walk.
  int open_now = 0;
  // The iterator's own descriptor is counted here and closed after the loop, so the walk has
  // slightly more room than the 6 added below.
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++open_now;
  struct rlimit old;
  ::getrlimit(RLIMIT_NOFILE, &old);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
  // again without privileges.
  struct rlimit lim = old;
  lim.rlim_cur = static_cast<rlim_t>(open_now + 6);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  // The result is kept and the limit restored before anything is checked, so a failing check
  // cannot leave the process short of descriptors.
  auto got = fs::fs_fuzzy_index((w.ws / "deep").string(), 100000);
  ::setrlimit(RLIMIT_NOFILE, &old);
  // Each level gives one folder and one file, 240 entries in all. A walk that kept one descriptor
  // open per level would need about 120 and run out.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(2 * depth));
}

TEST(FuzzyIndex, BigFoldersDeepFoldersAndTheReplyText) {
  FsWorld w;
  const stdfs::path r = w.ws / "t";
  // A folder of names longer than one read of the folder holds.
  const stdfs::path wide = r / "wide";
  stdfs::create_directories(wide);
  for (int i = 0; i < 3000; ++i) write_file(wide / ("a-long-name-for-many-entries-" + std::to_string(i)), "");
  // Deep enough that the folder's descriptor is closed while its subfolder is walked, with
  // files too large to list both before and after that subfolder.
  const stdfs::path deep = r / "a" / "b" / "c";
  stdfs::create_directories(deep / "sub");
  write_file(deep / "sub" / "x", "x");
  for (int i = 0; i < 6; ++i) {
    write_file(deep / ("big" + std::to_string(i)), "");
    // Growing the file by resizing gets it one byte over the limit without writing its contents.
    stdfs::resize_file(deep / ("big" + std::to_string(i)), fs::kFuzzyFileLimit + 1);
    write_file(deep / ("small" + std::to_string(i)), "x");
  }
  // The quote and the backslash need escaping in JSON and the last byte is not valid UTF-8, so the
  // comparison of reply texts below covers both.
  write_file(deep / "q\"uote\\and\xFF", "x");
  // Many folders of files: a long walk reads folders ahead of where it lists.
  for (int d = 0; d < 150; ++d) {
    stdfs::create_directories(r / "many" / ("d" + std::to_string(d)));
    for (int i = 0; i < 30; ++i) write_file(r / "many" / ("d" + std::to_string(d)) / ("f" + std::to_string(i)), "");
  }
  auto all = fs::fs_fuzzy_index(r.string(), 100000);
  std::set<std::string> want{
      "wide/", "a/", "a/b/", "a/b/c/", "a/b/c/sub/", "a/b/c/sub/x", "a/b/c/q\"uote\\and\xEF\xBF\xBD"};
  for (int i = 0; i < 3000; ++i) want.insert("wide/a-long-name-for-many-entries-" + std::to_string(i));
  for (int i = 0; i < 6; ++i) want.insert("a/b/c/small" + std::to_string(i));
  want.insert("many/");
  for (int d = 0; d < 150; ++d) {
    want.insert("many/d" + std::to_string(d) + "/");
    for (int i = 0; i < 30; ++i) want.insert("many/d" + std::to_string(d) + "/f" + std::to_string(i));
  }
  EXPECT_EQ(set_of(all), want);
  // set_of hides duplicates, so the equal size is what proves that nothing was listed twice.
  EXPECT_EQ(all.size(), want.size());
  EXPECT_EQ(fs::fs_fuzzy_index_json(r.string(), 100000), fs::json_text_of(all));
  // A short walk reads every folder itself, in turn.
  auto front = fs::fs_fuzzy_index(r.string(), 4000);
  ASSERT_EQ(front.size(), 4000u);
  EXPECT_TRUE(std::equal(front.begin(), front.end(), all.begin()));
  // Every smaller maximum gives the front of the whole walk, whatever was left out on the way.
  const std::string deep_root = (r / "a").string();
  auto deep_all = fs::fs_fuzzy_index(deep_root, 100000);
  // Below "a" there are b, b/c, b/c/sub, the file in sub, the oddly named file and six small
  // files: 11 entries. The six big ones do not count.
  ASSERT_EQ(deep_all.size(), 11u);
  // A file that is too large must not use up a place: if it did, some maximum would return fewer
  // entries than asked for and fail the size check.
  for (std::size_t max = 1; max <= deep_all.size(); ++max) {
    auto part = fs::fs_fuzzy_index(deep_root, max);
    ASSERT_EQ(part.size(), max);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), deep_all.begin())) << max;
    EXPECT_EQ(fs::fs_fuzzy_index_json(deep_root, max), fs::json_text_of(part)) << max;
  }
  EXPECT_EQ(fs::fs_fuzzy_index_json((w.base / "missing").string(), 10), "[]");
}
