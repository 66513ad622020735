// Readers of git's machine output and the pure rules of the git module.

#include <corvel/app/git.hpp>

#include <gtest/gtest.h>

using namespace corvel::app;
using namespace std::string_literals;

namespace {
// The two status arguments follow the order of git's columns: x for the index, y for the working
// tree.
GitChange ch(std::string path, std::optional<std::string> orig, std::optional<std::string> x,
             std::optional<std::string> y) {
  return GitChange{std::move(path), std::move(orig), std::move(x), std::move(y)};
}
}  // namespace

TEST(GitParse, StatusRecordsAndRenamesInEitherColumn) {
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. The text has
  // eleven fields: three are sources used up by the two renames and the copy, and the final "x" is
  // too short for a record, which leaves seven.
  std::string out =
      "M  a.txt\0R  new.txt\0old.txt\0 R moved\0was\0?? dir/x y\0MM \xff.txt\0A  a\nb\0"
      "C  copy\0src\0xx\0"s;
  auto got = parse_status_z(out);
  // A blank column becomes no value. The byte \xff is not valid UTF-8 and turns into the
  // replacement character, EF BF BD.
  std::vector<GitChange> want{
      ch("a.txt", {}, "M", {}),
      ch("new.txt", "old.txt", "R", {}),
      // The intent-to-add rename: only the working-tree column says R, and its source follows.
      ch("moved", "was", {}, "R"),
      ch("dir/x y", {}, "?", "?"),
      ch("\xEF\xBF\xBD.txt", {}, "M", "M"),
      ch("a\nb", {}, "A", {}),
      ch("copy", "src", "C", {}),
  };
  EXPECT_EQ(got, want);
  // A rename at the very end without its source still makes a record.
  EXPECT_EQ(parse_status_z("R  z\0"s), (std::vector<GitChange>{ch("z", {}, "R", {})}));
}

TEST(GitParse, BranchLinesKeepEveryCharacterOfTheName) {
  // NUL separates name, current mark and upstream, so a "|" in a name does no harm. An empty
  // upstream becomes no value. The blank line and the line with an empty name are skipped, which
  // leaves three branches.
  std::string out = "main\0*\0origin/main\na|b\0 \0\nfeature/x\0 \0\n\n\0*\0nothing\r\n"s;
  auto got = parse_branches(out);
  std::vector<GitBranch> want{{"main", true, "origin/main"}, {"a|b", false, {}}, {"feature/x", false, {}}};
  EXPECT_EQ(got, want);
}

TEST(GitParse, WorktreeListTakesPathsAsTheyStand) {
  // An empty field ends each record, but the last one here stops without it and must still be
  // returned.
  std::string out =
      "worktree /w/app\0HEAD abc\0branch refs/heads/main\0\0"
      "worktree /w/app wt \0HEAD def\0detached\0\0"
      "worktree /w/bare\0bare\0\0"
      "worktree /w/other\0HEAD 123\0branch weird\0locked\0"s;
  auto got = parse_worktrees_z(out);
  // Asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "/w/app");
  // The first record is the primary worktree; the others are linked.
  EXPECT_TRUE(got[0].primary);
  EXPECT_EQ(got[0].branch, "main");
  // The trailing space is part of the folder's name and must survive.
  EXPECT_EQ(got[1].path, "/w/app wt ");
  EXPECT_TRUE(got[1].detached);
  EXPECT_FALSE(got[1].branch);
  EXPECT_EQ(got[1].head, "def");
  EXPECT_FALSE(got[1].primary);
  EXPECT_TRUE(got[2].bare);
  // Only a refs/heads/ prefix is taken off; a branch value without it is kept as it stands.
  EXPECT_EQ(got[3].branch, "weird");
}

// A run of other characters becomes one dash, so the four bytes in "a\xC3\xA9\xC3\xA9b" give
// "a-b". Dashes and dots at the ends are trimmed, and if nothing is left the slug is "branch". The
// cut to 80 comes after the trim: the last row has 79 letters plus "-b", 81 in all, and keeps its
// dash as character 80.
TEST(GitParse, BranchSlugs) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"feature/login", "feature-login"},
      {"fix/Issue_42", "fix-Issue_42"},
      {"release--2.0-", "release-2.0"},
      {"-/-x", "x"},
      {"..a..", "a"},
      {"\xC3\xA9", "branch"},
      {"a\xC3\xA9\xC3\xA9"
       "b",
       "a-b"},
      {"", "branch"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {"-" + std::string(79, 'a') + "/b", std::string(79, 'a') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(branch_slug(c.in), c.out) << c.in;
}

// A detached head needs at least seven hex digits, in either case, and shows the first seven:
// "abcdef" has six and gives nothing. An empty ref is an empty name, which differs from no value.
TEST(GitParse, HeadTextToBranch) {
  struct Case {
    std::string head;
    std::optional<std::string> branch;
  } cases[] = {
      {"ref: refs/heads/main\n", "main"},
      {"ref: refs/heads/feature/x\r\n", "feature/x"},
      {"ref: refs/remotes/o/m", "refs/remotes/o/m"},
      {"ref: \n", ""},
      {"0123456789abcdef0123456789abcdef01234567\n", "HEAD@0123456"},
      {"abcdef", std::nullopt},
      {"ABCDEF0", "HEAD@ABCDEF0"},
      {"not a ref", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(branch_from_head(c.head), c.branch) << c.head;
}

TEST(GitParse, CloneAddressesAndFolderNames) {
  // Each address is normalized first and the folder name is then inferred from the result.
  // Repeated .git endings are all removed before a single one is added, so "owner/repo.git.git"
  // becomes "owner/repo.git".
  struct Case {
    std::string url;
    std::string want;    // the address, or the error
    std::string folder;  // inferred folder or its error
  } cases[] = {
      {"owner/repo", "https://github.com/owner/repo.git", "repo"},
      {"owner/repo.git.git", "https://github.com/owner/repo.git", "repo"},
      {"github.com/o-1/r_2", "https://github.com/o-1/r_2.git", "r_2"},
      {"git@h:team/project.git/", "git@h:team/project.git/", "project"},
      {"https://h/x/y/", "https://h/x/y/", "y"},
      {"file:///tmp/src/.git", "file:///tmp/src/.git", "Enter a folder name."},
      {"https://h/x/..", "https://h/x/..", "Folder name must be a single directory name."},
      {"ftp://h/x", "Use a GitHub URL, git SSH URL, or owner/repo shorthand.", ""},
      {"word", "Use a GitHub URL, git SSH URL, or owner/repo shorthand.", ""},
      {"owner/re/po", "Use a GitHub URL, git SSH URL, or owner/repo shorthand.", ""},
      {"/repo", "Use a GitHub URL, git SSH URL, or owner/repo shorthand.", ""},
  };
  for (const auto& c : cases) {
    auto r = normalize_clone_url(c.url);
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.url;
    // A refused address has no folder to infer, so the third column of those rows is not read.
    if (!r) continue;
    auto f = infer_folder_name(*r);
    EXPECT_EQ(f ? *f : f.error(), c.folder) << c.url;
  }
  // Both kinds of slash are refused, and so are control characters, including U+0085, which is two
  // bytes in UTF-8. Its literal is split because a "b" straight after \x85 would be read as
  // another hex digit.
  struct Name {
    std::string in, out;
  } names[] = {
      {" demo.git ", "demo"},
      {"  ", "Enter a folder name."},
      {".git", "Enter a folder name."},
      {"..", "Folder name must be a single directory name."},
      {"a/b", "Folder name must be a single directory name."},
      {"a\\b", "Folder name must be a single directory name."},
      {"a\tb", "Folder name contains invalid characters."},
      {"a\xC2\x85"
       "b",
       "Folder name contains invalid characters."},
      {"-rf", "-rf"},
  };
  for (const auto& n : names) {
    auto r = validate_folder_name(n.in);
    EXPECT_EQ(r ? *r : r.error(), n.out) << n.in;
  }
}
