// The file commands, in process through the dispatcher and the functions.

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/time.h>

#include <csignal>
#include <thread>

#include "support/fs_fixture.hpp"

using namespace corvel::app;
using namespace corvel::app::fixture;
using nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

// The parameter type allows nothing but key and value pairs, whereas json's own brace constructor
// has to guess between an array and an object.
json args(std::initializer_list<std::pair<const std::string, json>> kv) {
  json o = json::object();
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

// A call through the dispatcher; the reply parsed (the error as a string).
json call_json(FsWorld& w, std::string_view cmd, const json& a, bool* ok = nullptr) {
  // Arguments go in as text and the reply comes back as text, so both directions of the JSON
  // handling are part of the test.
  auto r = call(w.state, cmd, a.dump());
  if (ok) *ok = r.ok;
  // With exceptions off, a broken reply becomes a discarded value, and the check below can print
  // the raw text instead of ending the test with a parse error.
  auto j = json::parse(r.json, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.json;
  return j;
}

// ok starts at the value that would fail the check, so a call that never set it could not pass. An
// error that is no string is returned as its JSON text and then shows up in the caller's
// comparison.
std::string error_of(FsWorld& w, std::string_view cmd, const json& a) {
  bool ok = true;
  json j = call_json(w, cmd, a, &ok);
  EXPECT_FALSE(ok) << cmd << " " << a.dump() << " -> " << j.dump();
  return j.is_string() ? j.get<std::string>() : j.dump();
}

// The mirror of error_of: ok starts false, and the reply is returned even after a failed check, so
// the caller's own comparison runs too.
json ok_of(FsWorld& w, std::string_view cmd, const json& a) {
  bool ok = false;
  json j = call_json(w, cmd, a, &ok);
  EXPECT_TRUE(ok) << cmd << " " << a.dump() << " -> " << j.dump();
  return j;
}

// Keeps the order of the reply, so comparing the result also checks the sorting.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"].get<std::string>());
  return out;
}

}  // namespace

TEST(FsListDir, HiddenFoldersLinksAndRelativePaths) {
  FsWorld w;
  stdfs::create_directories(w.ws / ".git");
  stdfs::create_directories(w.ws / ".corvel");
  stdfs::create_directories(w.ws / ".github");
  stdfs::create_directories(w.ws / "src");
  write_file(w.ws / "src" / "main.rs", "fn main() {}");
  write_file(w.ws / "README.md", "12345");
  // The target is relative to the folder the link lies in, so it stays inside the workspace.
  symlink_to("src", w.ws / "src-link");
  ASSERT_EQ(::mkfifo((w.ws / "pipe").c_str(), 0600), 0);
  std::string id = w.add(w.ws.string());

  json top = ok_of(w, "fs_list_dir", args({{"workspaceId", id}, {"relativePath", ""}}));
  // The folders .git and .corvel are left out, but .github is not, so the names are compared whole
  // and not by prefix. The link and the pipe sort among the files: "pipe", "readme.md",
  // "src-link".
  EXPECT_EQ(names(top), (std::vector<std::string>{".github", "src", "pipe", "README.md", "src-link"}));
  // In the top folder the relative path has no prefix, not even "./".
  for (const auto& e : top) EXPECT_EQ(e["path"], e["name"]);
  for (const auto& e : top) {
    if (e["name"] == "README.md") {
      EXPECT_EQ(e["size"], 5);
      EXPECT_TRUE(e["modified_at"].is_number_unsigned());
      EXPECT_EQ(e["is_dir"], false);
    }
    // A link is described as a link and not as the folder it leads to, so is_dir is false. A size
    // is given for regular files only.
    if (e["name"] == "src-link" || e["name"] == "pipe") {
      EXPECT_EQ(e["is_dir"], false);
      EXPECT_TRUE(e["size"].is_null());
    }
    if (e["name"] == "src") {
      EXPECT_TRUE(e["size"].is_null());
    }
  }
  // Keys in field order.
  auto r = call(w.state, "fs_list_dir", args({{"workspaceId", id}, {"relativePath", "src"}}).dump());
  // The raw text is compared because json sorts the keys of an object when parsing, which would
  // hide the order they were sent in.
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.json.starts_with("[{\"path\":\"src/main.rs\",\"name\":\"main.rs\",\"is_dir\":false,\"size\":12,"))
      << r.json;

  // A file ".git" (a linked worktree) and a file ".corvel" are listed.
  stdfs::create_directories(w.base / "wt");
  write_file(w.base / "wt" / ".git", "gitdir: x");
  write_file(w.base / "wt" / ".corvel", "x");
  std::string wt = w.add((w.base / "wt").string());
  EXPECT_EQ(names(ok_of(w, "fs_list_dir", args({{"workspaceId", wt}, {"relativePath", ""}}))),
            (std::vector<std::string>{".corvel", ".git"}));

  // The path is good and inside the workspace in both cases; only the kind of the entry is
  // refused.
  EXPECT_EQ(error_of(w, "fs_list_dir", args({{"workspaceId", id}, {"relativePath", "README.md"}})), fs::kNotADirectory);
  EXPECT_EQ(error_of(w, "fs_list_dir", args({{"workspaceId", id}, {"relativePath", "pipe"}})), fs::kNotADirectory);
  // A link to a folder inside the workspace lists that folder.
  EXPECT_EQ(ok_of(w, "fs_list_dir", args({{"workspaceId", id}, {"relativePath", "src-link"}}))[0]["path"],
            "src/main.rs");
}

TEST(FsListDir, SortFoldersFirstThenTheFullLowerCasedName) {
  using fs::DirEntry;
  // Path and name are the same and size and time are empty, so only the name and the folder flag
  // can influence the order.
  auto entry = [](std::string name, bool dir) { return DirEntry{name, name, dir, std::nullopt, std::nullopt}; };
  struct Row {
    std::vector<DirEntry> in;
    std::vector<std::string> out;
  };
  std::vector<Row> rows{
      // The example: folders B, a and files c.txt, A.md in that system order.
      {{entry("B", true), entry("c.txt", false), entry("a", true), entry("A.md", false)}, {"a", "B", "A.md", "c.txt"}},
      // Names equal after lower-casing keep the system's order, whichever comes first.
      {{entry("b", false), entry("B", false)}, {"b", "B"}},
      {{entry("B", false), entry("b", false)}, {"B", "b"}},
      // KELVIN SIGN lower-cases to "k": equal to "k", so the system's order decides.
      {{entry("\xE2\x84\xAA", false), entry("k", false), entry("j", false), entry("l", false)},
       {"j", "\xE2\x84\xAA", "k", "l"}},
      // "İ" is "i" + U+0307: after "i", before "j" and "ia" (U+0307's bytes CC 87 sort after 'a').
      {{entry("j", false), entry("\xC4\xB0", false), entry("ia", false), entry("i", false)},
       {"i", "ia", "\xC4\xB0", "j"}},
      // Final sigma: "ΑΣ" lower-cases to "ας" (CF 82), which sorts before "ασ" (CF 83).
      {{entry("\xCE\xB1\xCF\x83", false), entry("\xCE\x91\xCE\xA3", false)}, {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x83"}},
      // A name that is a prefix of another comes first.
      {{entry("abc", false), entry("ab", false), entry("ABCD", false)}, {"ab", "abc", "ABCD"}},
  };
  // Not const, since the sort works in place on the row's own entries.
  for (auto& r : rows) {
    // Ties must keep their order, so the sort has to be stable: {"b", "B"} and {"B", "b"} both
    // have to come out as they went in.
    fs::sort_dir_entries(r.in);
    std::vector<std::string> got;
    for (auto& e : r.in) got.push_back(e.name);
    EXPECT_EQ(got, r.out);
  }
}

TEST(FsListDir, ANameWithABrokenByteIsListedAsReplacementInValidJson) {
  FsWorld w;
  write_file(w.ws / "bad\xFF.txt", "x");
  std::string id = w.add(w.ws.string());
  auto r = call(w.state, "fs_list_dir", args({{"workspaceId", id}, {"relativePath", ""}}).dump());
  ASSERT_TRUE(r.ok);
  json j = json::parse(r.json);  // throws on invalid UTF-8
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["name"], "bad\xEF\xBF\xBD.txt");
  // The path gets the same replacement as the name: the single byte FF becomes the three bytes EF
  // BF BD in both.
  EXPECT_EQ(j[0]["path"], "bad\xEF\xBF\xBD.txt");
}

TEST(FsReadTextFile, ContentChecksAndLimits) {
  FsWorld w;
  // Three bytes of BOM, six of "hello " and two of é make the size of 11 checked below. The BOM
  // has to stay in the content, or a later save would drop it from the file.
  write_file(w.ws / "ok.txt", "\xEF\xBB\xBFhello \xC3\xA9");
  write_file(w.ws / "empty", "");
  // The length is given so that the NUL and the b after it reach the file.
  write_file(w.ws / "nul.txt", std::string("a\0b", 3));
  write_file(w.ws / "latin1.txt", "caf\xE9");
  // This and the next one have the right pattern of lead and continuation bytes and are still not
  // UTF-8: a surrogate half and a slash in two bytes. A check of the pattern alone would accept
  // them.
  write_file(w.ws / "surrogate.txt", "\xED\xA0\x80");
  write_file(w.ws / "overlong.txt", "\xC0\xAF");
  // This file and the next lie on either side of the limit, which is itself still allowed.
  write_file(w.ws / "exact", std::string(fs::kTextLimit, 'a'));
  write_file(w.ws / "over", std::string(fs::kTextLimit + 1, 'a'));
  stdfs::create_directories(w.ws / "dir");
  ASSERT_EQ(::mkfifo((w.ws / "fifo").c_str(), 0600), 0);
  std::string id = w.add(w.ws.string());
  // Calls the function and not the dispatcher, so errors are plain strings and the content is not
  // escaped.
  auto read = [&](const std::string& rel) { return fs::fs_read_text_file(w.db(), id, rel); };
  auto ok = read("ok.txt");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->content, "\xEF\xBB\xBFhello \xC3\xA9");
  EXPECT_EQ(ok->size, 11u);
  EXPECT_EQ(ok->path, "ok.txt");
  EXPECT_TRUE(ok->modified_at);
  auto empty = read("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(empty->size, 0u);
  // A NUL is valid UTF-8, so the refusal as binary comes from a check of its own, with a message
  // of its own.
  EXPECT_EQ(read("nul.txt").error(), fs::kBinaryRefused);
  EXPECT_EQ(read("latin1.txt").error(), fs::kNotUtf8);
  EXPECT_EQ(read("surrogate.txt").error(), fs::kNotUtf8);
  EXPECT_EQ(read("overlong.txt").error(), fs::kNotUtf8);
  EXPECT_TRUE(read("exact"));
  EXPECT_EQ(read("over").error(), fs::kTooLargeToEdit);
  EXPECT_EQ(read("dir").error(), fs::kNotAFile);
  // A fixed prefix followed by the system's own text for the error.
  EXPECT_EQ(read("missing").error(), std::string(fs::kPathUnavailable) + sys(ENOENT));
  // A FIFO answers at once instead of hanging the event loop.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read("fifo").error(), fs::kNotAFile);
  // Opening a FIFO for reading waits for a writer, and there is none here. The bound also catches
  // an answer that comes only after a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // The reply is JSON with the keys in field order.
  auto r = call(w.state, "fs_read_text_file", args({{"workspaceId", id}, {"relativePath", "ok.txt"}}).dump());
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.json.starts_with(
      "{\"path\":\"ok.txt\",\"content\":\"\xEF\xBB\xBFhello \xC3\xA9\",\"size\":11,\"modified_at\":"))
      << r.json;
}

TEST(FsReadTextFile, ThroughALinkInsideTheReplyNamesTheTarget) {
  FsWorld w;
  stdfs::create_directories(w.ws / "docs");
  write_file(w.ws / "docs" / "real.md", "real");
  symlink_to("docs/real.md", w.ws / "alias.md");
  std::string id = w.add(w.ws.string());
  // The path in the reply is the resolved one. An editor that saves under it writes to the same
  // file as one that saves under the alias.
  auto r = fs::fs_read_text_file(w.db(), id, "alias.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "docs/real.md");
  auto s = fs::fs_write_text_file(w.db(), id, "alias.md", "new", std::nullopt, std::nullopt);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->path, "docs/real.md");
  EXPECT_EQ(read_file(w.ws / "docs" / "real.md"), "new");
  // Renaming a temporary file over alias.md would have turned the link into a regular file and
  // left real.md old, so the replacement has to happen at the target.
  EXPECT_TRUE(stdfs::is_symlink(w.ws / "alias.md"));
}

TEST(FsWriteTextFile, ConflictTokensModesAndLimits) {
  FsWorld w;
  write_file(w.ws / "a.txt", "old");
  write_file(w.ws / ".env", "SECRET=1");
  ::chmod((w.ws / ".env").c_str(), 0600);
  write_file(w.ws / "run.sh", "#!/bin/sh\n");
  ::chmod((w.ws / "run.sh").c_str(), 0755);
  stdfs::create_directories(w.ws / "dir");
  std::string id = w.add(w.ws.string());
  // Both tokens are empty by default, and an empty token is not compared, so write(rel, content)
  // saves without a conflict check.
  auto write = [&](const std::string& rel, std::string_view content, std::optional<std::uint64_t> size = {},
                   std::optional<std::uint64_t> mtime = {}) {
    return fs::fs_write_text_file(w.db(), id, rel, content, size, mtime);
  };

  auto read = fs::fs_read_text_file(w.db(), id, "a.txt");
  ASSERT_TRUE(read);
  // The tokens are those of the read, and nothing has touched the file since.
  auto s1 = write("a.txt", "new!", read->size, read->modified_at);
  ASSERT_TRUE(s1) << s1.error();
  EXPECT_EQ(s1->size, 4u);
  EXPECT_EQ(read_file(w.ws / "a.txt"), "new!");
  // Saving again with the stamp of the first save works.
  auto s2 = write("a.txt", "newer", s1->size, s1->modified_at);
  ASSERT_TRUE(s2) << s2.error();
  // Another program touches the file: same size, new time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*s2->modified_at / 1000 + 7), 0}};
  // modified_at counts milliseconds. Divided by 1000 and raised by 7 it gives a time more than six
  // seconds later, well clear of any rounding. UTIME_OMIT leaves the access time alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, (w.ws / "a.txt").c_str(), times, 0), 0);
  // The size is still the 5 bytes of "newer", so the conflict can only come from the time.
  EXPECT_EQ(write("a.txt", "mine!", s2->size, s2->modified_at).error(), fs::kConflict);
  // One token that does not match is enough, even when the other is not given.
  EXPECT_EQ(write("a.txt", "mine!", 999, std::nullopt).error(), fs::kConflict);
  EXPECT_EQ(read_file(w.ws / "a.txt"), "newer");
  // A time before the epoch always conflicts.
  struct timespec before[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (w.ws / "a.txt").c_str(), before, 0), 0);
  // Zero is what a negative time would become if it were clamped, and it must not match a file
  // dated five seconds before the epoch.
  EXPECT_EQ(write("a.txt", "x", std::nullopt, 0).error(), fs::kConflict);
  EXPECT_TRUE(write("a.txt", "x"));  // no tokens: always writes

  // Mended: the saved file keeps the replaced file's permission bits.
  ASSERT_TRUE(write(".env", "SECRET=2"));
  // The content arrives in a new file that takes the old one's place, so the mode must be copied
  // over. Otherwise .env could become readable to others and run.sh below could lose its execute
  // bits.
  EXPECT_EQ(file_mode(w.ws / ".env"), 0600u);
  ASSERT_TRUE(write("run.sh", "#!/bin/sh\necho hi\n"));
  EXPECT_EQ(file_mode(w.ws / "run.sh"), 0755u);

  EXPECT_TRUE(write("a.txt", std::string(fs::kTextLimit, 'x')));
  // Over the limit: refused before the target is even resolved.
  EXPECT_EQ(write("missing", std::string(fs::kTextLimit + 1, 'x')).error(), fs::kTooLargeToSave);
  // This command only replaces files that exist; a new one is the business of fs_create_text_file.
  EXPECT_EQ(write("missing", "x").error(), std::string(fs::kPathUnavailable) + sys(ENOENT));
  EXPECT_FALSE(stdfs::exists(w.ws / "missing"));
  EXPECT_EQ(write("dir", "x").error(), fs::kNotAFile);
  // An empty relative path means the workspace folder itself, which is refused like any other
  // folder.
  EXPECT_EQ(write("", "x").error(), fs::kNotAFile);
  // No temporary file is left after the successful saves.
  for (const auto& e : stdfs::directory_iterator(w.ws))
    EXPECT_FALSE(e.path().filename().string().ends_with(".corvel-tmp")) << e.path();

  // Through the dispatcher: expectedSize -1 and 2.5 fail before the file is touched.
  auto r = call(w.state, "fs_write_text_file",
                args({{"workspaceId", id}, {"relativePath", "a.txt"}, {"content", "z"}, {"expectedSize", -1}}).dump());
  // Minus one has no unsigned form, and 2.5 in the next call is no whole number. Both must fail as
  // arguments instead of being converted to some size.
  EXPECT_FALSE(r.ok);
  r = call(w.state, "fs_write_text_file",
           args({{"workspaceId", id}, {"relativePath", "a.txt"}, {"content", "z"}, {"expectedSize", 2.5}}).dump());
  EXPECT_FALSE(r.ok);
  // The text is that of the last save that succeeded, the one of exactly the limit.
  EXPECT_EQ(read_file(w.ws / "a.txt"), std::string(fs::kTextLimit, 'x'));
}

TEST(FsWriteTextFile, AFailedSaveLeavesTheOldFileIntact) {
  FsWorld w;
  write_file(w.ws / "keep.txt", "precious");
  std::string id = w.add(w.ws.string());
  // The write of the temporary file fails (file size limit): the target keeps its content.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit returns EFBIG instead of ending the test
  // process.
  struct rlimit old_lim;
  ::getrlimit(RLIMIT_FSIZE, &old_lim);
  struct rlimit lim = old_lim;
  // Only the soft limit is lowered, because a process without privileges may raise it again up to
  // the hard one. Four bytes are fewer than the 20 of the replacement.
  lim.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto r = fs::fs_write_text_file(w.db(), id, "keep.txt", "a longer replacement", std::nullopt, std::nullopt);
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  // The limit and the handler belong to the whole process, so both are put back before the first
  // assertion: a failing ASSERT returns at once and would leave them in force for the tests that
  // follow.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sys(EFBIG));
  EXPECT_EQ(read_file(w.ws / "keep.txt"), "precious");
  // The temporary file is gone again: failed saves on a full disk must not fill it further.
  int temps = 0;
  for (const auto& e : stdfs::directory_iterator(w.ws)) {
    std::string n = e.path().filename().string();
    // The temporary file lies beside its target and carries the target's name between a dot and
    // the suffix.
    if (n.starts_with(".keep.txt.") && n.ends_with(".corvel-tmp")) ++temps;
  }
  EXPECT_EQ(temps, 0);
}

// An open file deleted on disk is saved anew: created where nothing has its name, never over
// a file or a link that took the place meanwhile, only in a folder that is still there.
TEST(FsCreateTextFile, ADeletedFileIsSavedAnewAndNothingIsReplaced) {
  FsWorld w;
  stdfs::create_directories(w.ws / "src");
  stdfs::create_directories(w.base / "outside");
  write_file(w.ws / "kept.txt", "theirs");
  // The target does not exist. Creating through this link would make the file outside the
  // workspace, so the name has to count as taken although nothing can be opened there.
  symlink_to((w.base / "outside" / "planted").string(), w.ws / "dangling");
  // Here the folder is the link: the new name is free, and only resolving its parent shows that it
  // lies outside.
  symlink_to((w.base / "outside").string(), w.ws / "out-link");
  std::string id = w.add(w.ws.string());
  auto create = [&](const std::string& rel, std::string_view content = "mine") {
    return fs::fs_create_text_file(w.db(), id, rel, content);
  };

  // The parent src exists already. The eight bytes of "# notes\n" are the size in the stamp.
  auto made = create("src/notes.md", "# notes\n");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, "src/notes.md");
  EXPECT_EQ(made->size, 8u);
  EXPECT_EQ(read_file(w.ws / "src" / "notes.md"), "# notes\n");
  // Its stamp is the file's own: the next ordinary save passes its check.
  EXPECT_TRUE(fs::fs_write_text_file(w.db(), id, "src/notes.md", "# more\n", made->size, made->modified_at));

  struct Case {
    std::string rel, error;
  };
  // The rows cover three stages. Names with "..", absolute paths and empty file names are refused
  // by their form, so "src/.." fails although it stays inside. Then the parent folder must exist
  // and lie in the workspace; it is not created. Last, the name must be free, and a link that
  // leads nowhere also takes it.
  const Case refused[] = {
      {"kept.txt", std::string(fs::kConflict)},
      {"src/notes.md", std::string(fs::kConflict)},
      {"dangling", std::string(fs::kConflict)},
      {"gone/new.txt", std::string(fs::kPathUnavailable) + sys(ENOENT)},
      {"kept.txt/new.txt", std::string(fs::kPathUnavailable) + sys(ENOTDIR)},
      {"out-link/new.txt", std::string(fs::kPathEscapes)},
      {"../new.txt", std::string(fs::kParentRefused)},
      {"src/..", std::string(fs::kParentRefused)},
      {"/new.txt", std::string(fs::kAbsoluteRefused)},
      {"", std::string(fs::kNotAFile)},
      {"src/", std::string(fs::kNotAFile)},
  };
  for (const auto& c : refused) {
    auto r = create(c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error(), c.error) << c.rel;
  }
  EXPECT_EQ(read_file(w.ws / "kept.txt"), "theirs");
  // Each of these is a place where a refused path would have landed had it been followed.
  EXPECT_FALSE(stdfs::exists(w.base / "outside" / "planted"));
  EXPECT_FALSE(stdfs::exists(w.base / "outside" / "new.txt"));
  EXPECT_FALSE(stdfs::exists(w.base / "new.txt"));
  EXPECT_EQ(create("big.txt", std::string(fs::kTextLimit + 1, 'x')).error(), fs::kTooLargeToSave);
  EXPECT_FALSE(stdfs::exists(w.ws / "big.txt"));
  // Both folders are searched, since the temporary file lies next to its target and the cases aim
  // at either.
  for (const auto& dir : {w.ws, w.ws / "src"})
    for (const auto& e : stdfs::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().ends_with(".corvel-tmp")) << e.path();

  json stamp =
      ok_of(w, "fs_create_text_file", args({{"workspaceId", id}, {"relativePath", "b.txt"}, {"content", "b"}}));
  EXPECT_EQ(stamp["path"], "b.txt");
  EXPECT_EQ(stamp["size"], 1);
  EXPECT_EQ(
      error_of(w, "fs_create_text_file", args({{"workspaceId", id}, {"relativePath", "b.txt"}, {"content", "c"}})),
      fs::kConflict);
  // The second create brought other content, so "b" shows that the first file was not replaced.
  EXPECT_EQ(read_file(w.ws / "b.txt"), "b");
}

TEST(FsReadBytes, RegularFilesOnlyUpToTheLimit) {
  FsWorld w;
  // The bytes include NUL and FF, which a text path would cut or alter. The file lies outside the
  // workspace: this command takes a plain path and no workspace id.
  write_file(w.base / "img.png", std::string("\x89PNG\0\xFF", 6));
  write_file(w.base / "exact", std::string(fs::kBytesLimit, '\x01'));
  write_file(w.base / "over", std::string(fs::kBytesLimit + 1, '\x01'));
  symlink_to("img.png", w.base / "link.png");
  ASSERT_EQ(::mkfifo((w.base / "fifo").c_str(), 0600), 0);
  auto r = call(w.state, "fs_read_bytes", args({{"path", (w.base / "img.png").string()}}).dump());
  ASSERT_TRUE(r.ok);
  // Compared as text, which also fixes that bytes are sent as unsigned numbers: 0x89 is 137 and
  // not -119.
  EXPECT_EQ(r.json, "[137,80,78,71,0,255]");
  auto exact = fs::fs_read_bytes((w.base / "exact").string());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), fs::kBytesLimit);
  EXPECT_EQ(fs::fs_read_bytes((w.base / "over").string()).error(), fs::kTooLargeToAttach);
  // The link leads to a regular file within the limit and is refused for being a link.
  EXPECT_EQ(fs::fs_read_bytes((w.base / "link.png").string()).error(), fs::kNotRegular);
  EXPECT_EQ(fs::fs_read_bytes(w.base.string()).error(), fs::kNotRegular);
  EXPECT_EQ(fs::fs_read_bytes((w.base / "fifo").string()).error(), fs::kNotRegular);
  EXPECT_EQ(fs::fs_read_bytes((w.base / "missing").string()).error(), sys(ENOENT));
  // The system's calls end a path at its first NUL, so without a check of the whole string this
  // would read img.png. It gives EINVAL instead.
  EXPECT_EQ(fs::fs_read_bytes((w.base / "img.png").string() + std::string("\0x", 2)).error(), sys(EINVAL));
}

TEST(FsPathExists, BlankMissingAndDanglingAreFalse) {
  FsWorld w;
  symlink_to("nowhere", w.base / "dangling");
  write_file(w.base / "here", "x");
  EXPECT_FALSE(fs::fs_path_exists(""));
  EXPECT_FALSE(fs::fs_path_exists("  \t"));
  EXPECT_FALSE(fs::fs_path_exists((w.base / "missing").string()));
  // The link itself is there, but the question is answered for its target.
  EXPECT_FALSE(fs::fs_path_exists((w.base / "dangling").string()));
  // Cut at the NUL, this would be the name of an existing file, so false shows that the whole
  // string is looked at.
  EXPECT_FALSE(fs::fs_path_exists((w.base / "here").string() + std::string("\0", 1)));
  EXPECT_TRUE(fs::fs_path_exists((w.base / "here").string()));
  EXPECT_TRUE(fs::fs_path_exists(w.base.string()));
  // Untrimmed: a blank after the name is part of it.
  EXPECT_FALSE(fs::fs_path_exists((w.base / "here").string() + " "));
  auto r = call(w.state, "fs_path_exists", args({{"path", (w.base / "here").string()}}).dump());
  EXPECT_EQ(r, ok_reply(true));
}

TEST(FsRevealInFinder, OnlyAnExistingAbsolutePathGivesItsCanonicalFolder) {
  FsWorld w;
  // The results are canonical paths compared as text, so the expected ones must start from a
  // resolved base.
  stdfs::path base = stdfs::canonical(w.base);
  stdfs::create_directories(base / "a" / "b");
  write_file(base / "a" / "b" / "file.txt", "x");
  stdfs::create_symlink(base / "a" / "b", base / "link");
  stdfs::create_symlink(base / "gone", base / "dangling");
  using R = std::expected<std::string, std::string>;
  // The folder is resolved and the last name is not: "link/file.txt" gives a/b, while "link" alone
  // gives the base it lies in. A slash or "/." at the end is dropped first, so "a/b/" is shown in
  // a and not in b. The root has no parent and gives itself.
  struct Case {
    std::string path;
    R want;
  } cases[] = {
      {(base / "a" / "b" / "file.txt").string(), (base / "a" / "b").string()},
      {(base / "a" / "b").string() + "/", (base / "a").string()},
      {(base / "a" / "b" / ".").string(), (base / "a").string()},
      {(base / "link" / "file.txt").string(), (base / "a" / "b").string()},
      // A link is shown where it lies, also one that leads nowhere.
      {(base / "link").string(), base.string()},
      {(base / "dangling").string(), base.string()},
      {"/", "/"},
      {(base / "missing").string(), std::unexpected(sys(ENOENT))},
      {(base / "a" / "b" / "file.txt" / "x").string(), std::unexpected(sys(ENOTDIR))},
      {"file", std::unexpected(std::string(fs::kRevealNeedsAbsolute))},
      {"-rf/x", std::unexpected(std::string(fs::kRevealNeedsAbsolute))},
      {"https://example.com/a", std::unexpected(std::string(fs::kRevealNeedsAbsolute))},
      {"file:///etc/passwd", std::unexpected(std::string(fs::kRevealNeedsAbsolute))},
      {"", std::unexpected(std::string(fs::kRevealNeedsAbsolute))},
  };
  // Comparing the whole expected covers both outcomes: a path where an error is wanted fails, and
  // so does the other way round.
  for (const auto& c : cases) EXPECT_EQ(fs::reveal_target(c.path), c.want) << c.path;
}

TEST(FsCommands, WithoutADatabaseTheWorkspaceCommandsAnswerMissingState) {
  TempEnv env;
  AppState state;
  // The arguments are empty, so the answer also shows the order: the database is asked for before
  // the arguments are read.
  for (std::string_view name : {"fs_list_dir", "fs_read_text_file", "fs_write_text_file", "fs_save_attachment"}) {
    EXPECT_EQ(call(state, name, "{}"), error_reply(missing_state_error(name, "db"))) << name;
  }
  EXPECT_EQ(call(state, "fs_path_exists", R"({"path":"/"})"), ok_reply(true));
  // A root that does not exist gives an empty list and no error, and neither this command nor
  // fs_path_exists needs a database.
  EXPECT_EQ(call(state, "fs_fuzzy_index", R"({"root":"/nonexistent","max":5})"), ok_reply(json::array()));
  // A byte value of 256 fails before the workspace is looked up.
  AppState with_db;
  ASSERT_TRUE(db::init(with_db));
  auto r = call(with_db, "fs_save_attachment", R"({"workspaceId":"none","bytes":[1,256],"ext":"png"})");
  EXPECT_FALSE(r.ok);
  // The workspace "none" is unknown as well, so an error that names bytes shows which check came
  // first. 256 is one more than a byte can hold.
  EXPECT_NE(r.json.find("bytes"), std::string::npos) << r.json;
}
