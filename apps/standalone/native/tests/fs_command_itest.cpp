// The file commands through build/bin/corvel-command: the real dispatcher, a real database in
// --data, JSON lines in and out.

#include <corvel/app/fs.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/command_driver.hpp"
#include "support/test_env.hpp"

using namespace corvel::app;
using nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

struct World {
  World() {
    // Replies are compared with these paths as text, so links in the temporary root's own path
    // must be resolved first.
    base = stdfs::canonical(env.root());
    ws = base / "ws";
    stdfs::create_directories(ws);
  }
  fixture::TempEnv env;
  stdfs::path base, ws;
};

// Starting from json::object() makes an empty list give {} and not null. A key given twice keeps
// its last value.
json obj(std::initializer_list<std::pair<const std::string, json>> kv) {
  json o = json::object();
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

// What a started program does happens after the reply: polled for, within a generous bound.
template <typename F>
bool wait_until(F done) {
  // The steady clock does not jump when the system time is set, so the ten seconds hold.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    // The condition is tested before the clock, so it gets at least one try and a result that is
    // already there costs no sleep.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

TEST(FsThroughCorvelCommand, EveryFileCommandAnswers) {
  World w;
  fixture::write_file(w.ws / "notes.md", "hello");
  // FF can occur in a Linux file name but not in UTF-8. The listing and the index below must both
  // show it as U+FFFD to keep the reply valid JSON.
  fixture::write_file(w.ws / "bad\xFF.txt", "x");
  stdfs::create_directories(w.ws / "src");
  fixture::write_file(w.ws / "src" / "main.rs", "fn main() {}");
  stdfs::create_directories(w.ws / "node_modules" / "x");
  ::mkfifo((w.ws / "fifo").c_str(), 0600);
  // A stub xdg-open first on PATH records its arguments.
  stdfs::create_directories(w.base / "stub");
  stdfs::path log = w.base / "xdg-open.log";
  // The stub writes the number of its arguments and then each on a line of its own, so a path
  // split in two or an extra option would show. It appends, so a further call would show as well.
  fixture::write_file(w.base / "stub" / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + log.string() + "'\n");
  ::chmod((w.base / "stub" / "xdg-open").c_str(), 0755);
  // The stub's folder comes first so that it wins over an installed xdg-open. The test needs PATH
  // set in its own environment, as the value is appended directly.
  std::string path_env = "PATH=" + (w.base / "stub").string() + ":" + std::getenv("PATH");
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, w.base / "appdata", {path_env}, {"--picked", w.ws.string()});

  json ws = drv.ok("db_workspace_upsert_from_dialog", obj({{"path", w.ws.string()}, {"name", "ws"}}));
  std::string id = ws["id"];

  json list = drv.ok("fs_list_dir", obj({{"workspaceId", id}, {"relativePath", ""}}));
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e["name"]);
  // Folders come first, then files by lower-cased name. node_modules is listed here, while the
  // fuzzy index further down leaves it out.
  EXPECT_EQ(names, (std::vector<std::string>{"node_modules", "src", "bad\xEF\xBF\xBD.txt", "fifo", "notes.md"}));

  json file = drv.ok("fs_read_text_file", obj({{"workspaceId", id}, {"relativePath", "notes.md"}}));
  EXPECT_EQ(file["content"], "hello");
  EXPECT_EQ(file["size"], 5);
  // Opening a FIFO that has no writer would block the command; the answer shows that its kind is
  // checked without waiting for one.
  EXPECT_EQ(drv.err("fs_read_text_file", obj({{"workspaceId", id}, {"relativePath", "fifo"}})),
            "Selected path is not a file.");

  // The size and time from the read are handed back as tokens. They still match the disk, so the
  // save goes through.
  json stamp = drv.ok("fs_write_text_file", obj({{"workspaceId", id},
                                                 {"relativePath", "notes.md"},
                                                 {"content", "hello, world"},
                                                 {"expectedSize", file["size"]},
                                                 {"expectedModifiedAt", file["modified_at"]}}));
  EXPECT_EQ(stamp["path"], "notes.md");
  EXPECT_EQ(stamp["size"], 12);
  EXPECT_EQ(fixture::read_file(w.ws / "notes.md"), "hello, world");
  // The file has 12 bytes since the last save, so the size 5 alone makes the conflict; a null time
  // is no token and is not compared.
  EXPECT_EQ(drv.err("fs_write_text_file", obj({{"workspaceId", id},
                                               {"relativePath", "notes.md"},
                                               {"content", "stale"},
                                               {"expectedSize", 5},
                                               {"expectedModifiedAt", nullptr}})),
            "File changed on disk. Reload before saving.");

  // Takes an absolute path and no workspace id, and answers with an array of numbers, one for each
  // of the 12 bytes of "fn main() {}".
  json bytes = drv.ok("fs_read_bytes", obj({{"path", (w.ws / "src" / "main.rs").string()}}));
  ASSERT_TRUE(bytes.is_array());
  EXPECT_EQ(bytes.size(), 12u);
  EXPECT_EQ(bytes[0], 'f');

  EXPECT_EQ(drv.ok("fs_path_exists", obj({{"path", (w.ws / "src").string()}})), true);
  EXPECT_EQ(drv.ok("fs_path_exists", obj({{"path", "   "}})), false);

  // The slash at the end of the root must not leak into the relative paths. They are gathered in a
  // set because their order is not under test, and five entries stay far below the 200 asked for.
  json index = drv.ok("fs_fuzzy_index", obj({{"root", w.ws.string() + "/"}, {"max", 200}}));
  std::set<std::string> paths;
  for (auto& e : index) paths.insert(e["path"]);
  EXPECT_EQ(paths, (std::set<std::string>{"src", "src/main.rs", "bad\xEF\xBF\xBD.txt", "fifo", "notes.md"}));

  // 137 is 0x89, so the four numbers are the bytes the file is compared with below.
  json saved = drv.ok("fs_save_attachment", obj({{"workspaceId", id}, {"bytes", {137, 80, 78, 71}}, {"ext", ".PNG"}}));
  std::string saved_path = saved;
  EXPECT_TRUE(saved_path.starts_with((w.ws / ".corvel" / "attachments").string() + "/"));
  EXPECT_TRUE(saved_path.ends_with(".png"));
  EXPECT_EQ(fixture::read_file(saved_path), "\x89PNG");
  EXPECT_EQ(fixture::read_file(w.ws / ".gitignore"), ".corvel/\n");

  // Reveal: the stub receives exactly one argument, the containing folder. Addresses,
  // relative paths and missing files never reach the opener, which would open or run them.
  EXPECT_TRUE(drv.ok("fs_reveal_in_finder", obj({{"path", (w.ws / "notes.md").string()}})).is_null());
  for (std::string bad : {"-rf/x", "https://example.com/", "file:///etc/passwd", "notes.md"})
    EXPECT_EQ(drv.err("fs_reveal_in_finder", obj({{"path", bad}})), std::string(fs::kRevealNeedsAbsolute)) << bad;
  EXPECT_EQ(drv.err("fs_reveal_in_finder", obj({{"path", (w.ws / "does-not-exist").string()}})),
            "No such file or directory (os error 2)");
  // notes.md is a file, so going through it as if it were a folder gives ENOTDIR and not ENOENT.
  EXPECT_EQ(drv.err("fs_reveal_in_finder", obj({{"path", (w.ws / "notes.md" / "x").string()}})),
            "Not a directory (os error 20)");
  // The shell creates the log before printf fills it, so the whole content is waited for and not
  // just the file. Only the one good path may be in it.
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(log) && fixture::read_file(log) == "1\n" + w.ws.string() + "\n"; }))
      << (stdfs::exists(log) ? fixture::read_file(log) : "no call");
}

TEST(FsThroughCorvelCommand, RevealDoesNotWaitForTheOpener) {
  World w;
  // An opener that hands over slowly: the reply comes while it still runs.
  stdfs::create_directories(w.base / "stub");
  stdfs::path pid_file = w.base / "opener.pid";
  // The pid is written under another name and then moved, so the pid file is complete as soon as
  // it exists. The exec keeps the shell's pid, and the number therefore names the running sleep.
  fixture::write_file(w.base / "stub" / "xdg-open", "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp'; mv '" +
                                                        pid_file.string() + ".tmp' '" + pid_file.string() +
                                                        "'\nexec sleep 5\n");
  ::chmod((w.base / "stub" / "xdg-open").c_str(), 0755);
  // The rest of PATH is needed here: the stub itself calls mv and sleep.
  std::string path_env = "PATH=" + (w.base / "stub").string() + ":" + std::getenv("PATH");
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, w.base / "appdata", {path_env});
  EXPECT_TRUE(drv.ok("fs_reveal_in_finder", obj({{"path", w.ws.string()}})).is_null());
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(pid_file); }));
  pid_t opener = std::stoi(fixture::read_file(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists. The test has the five
  // seconds of the sleep to get here.
  EXPECT_EQ(::kill(opener, 0), 0) << "the reply waited for the opener to end";
  ::kill(opener, SIGKILL);
}

TEST(FsThroughCorvelCommand, RevealWithoutAnOpenerIsTheSystemsError) {
  World w;
  stdfs::create_directories(w.base / "empty-path");
  // PATH holds one empty folder, so no xdg-open can be found. The path to reveal does exist, so
  // the ENOENT below comes from starting the opener.
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, w.base / "appdata", {"PATH=" + (w.base / "empty-path").string()});
  EXPECT_EQ(drv.err("fs_reveal_in_finder", obj({{"path", w.ws.string()}})), "No such file or directory (os error 2)");
}

// Saves that fail for want of room: under a file-size limit the process lives on and says
// so; on a full disk the failed save takes its partial file away again, so the next save
// and the next attachment still find room. A 256 KiB tmpfs in a mount namespace of the
// command's own stands in for the full disk.
TEST(FsThroughCorvelCommand, AFileSizeLimitFailsTheSaveAndNotTheProcess) {
  World w;
  fixture::write_file(w.ws / "big.txt", "old");
  {
    // The inner scope ends this driver before the next one starts on the same appdata. The
    // workspace it adds stays in the database there, and the second driver reads its id from the
    // list.
    fixture::CommandDriver setup(CORVEL_COMMAND_BIN, w.base / "appdata", {}, {"--picked", w.ws.string()});
    setup.ok("db_workspace_upsert_from_dialog", obj({{"path", w.ws.string()}, {"name", "ws"}}));
  }
  // prlimit sets the limit and then becomes the command, which gets the driver's arguments through
  // "$@".
  fixture::write_file(w.base / "limited",
                      "#!/bin/sh\nexec prlimit --fsize=65536 '" + std::string(CORVEL_COMMAND_BIN) + "' \"$@\"\n");
  ::chmod((w.base / "limited").c_str(), 0755);
  fixture::CommandDriver drv((w.base / "limited").string(), w.base / "appdata");
  std::string id = drv.ok("db_workspaces_list")[0]["id"];
  // 102400 bytes against a limit of 65536. Crossing it raises SIGXFSZ, which by default ends the
  // process, so an error reply means that the signal did not.
  std::string big(100 * 1024, 'x');
  EXPECT_EQ(drv.err("fs_write_text_file", obj({{"workspaceId", id}, {"relativePath", "big.txt"}, {"content", big}})),
            "File too large (os error 27)");
  EXPECT_EQ(fixture::read_file(w.ws / "big.txt"), "old");
  // The same process answers again, and a small save still works. No tokens are sent, so there is
  // no conflict check.
  json saved =
      drv.ok("fs_write_text_file", obj({{"workspaceId", id}, {"relativePath", "big.txt"}, {"content", "new"}}));
  EXPECT_EQ(saved["size"], 3);
  for (const auto& e : stdfs::directory_iterator(w.ws))
    EXPECT_FALSE(e.path().filename().string().ends_with(".corvel-tmp")) << e.path();
}

TEST(FsThroughCorvelCommand, AFullDiskKeepsNoPartialFiles) {
  // A trial run of the same two steps. The mount on /mnt lives in a namespace of its own and goes
  // away with it; a refusal or an absent tool skips the test.
  if (std::system("unshare -m mount -t tmpfs -o size=4k tmpfs /mnt >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  World w;
  {
    fixture::CommandDriver setup(CORVEL_COMMAND_BIN, w.base / "appdata", {}, {"--picked", w.ws.string()});
    setup.ok("db_workspace_upsert_from_dialog", obj({{"path", w.ws.string()}, {"name", "ws"}}));
  }
  // The workspace folder is a small tmpfs for the command alone.
  fixture::write_file(w.base / "full-disk",
                      "#!/bin/sh\nexec unshare -m sh -c 'mount -t tmpfs -o size=256k tmpfs \"$0\" && "
                      "printf old > \"$0/notes.txt\" && exec \"$@\"' '" +
                          w.ws.string() + "' '" + std::string(CORVEL_COMMAND_BIN) + "' \"$@\"\n");
  ::chmod((w.base / "full-disk").c_str(), 0755);
  fixture::CommandDriver drv((w.base / "full-disk").string(), w.base / "appdata");
  std::string id = drv.ok("db_workspaces_list")[0]["id"];
  // Uses call and not ok or err, because some saves must fail and a later one must succeed.
  auto save = [&](std::size_t n) {
    return drv.call("fs_write_text_file",
                    obj({{"workspaceId", id}, {"relativePath", "notes.txt"}, {"content", std::string(n, 'n')}}));
  };
  // 300 KiB can never fit into 256 KiB. Three rounds show that each failure gives its space back,
  // not just the first.
  for (int i = 0; i < 3; ++i) {
    json r = save(300 * 1024);
    EXPECT_EQ(r["err"], "No space left on device (os error 28)") << r.dump();
  }
  json listed = drv.ok("fs_list_dir", obj({{"workspaceId", id}, {"relativePath", ""}}));
  ASSERT_EQ(listed.size(), 1u) << "only the file itself: " << listed.dump();
  EXPECT_EQ(listed[0]["size"], 3);
  // 150 KiB fits beside the old three bytes only if the failed saves left nothing; the new text
  // and the old file are on the disk together until the replacement.
  EXPECT_TRUE(save(150 * 1024).contains("ok"));
  json attached =
      drv.call("fs_save_attachment", obj({{"workspaceId", id}, {"bytes", json::array({1, 2, 3})}, {"ext", "png"}}));
  EXPECT_TRUE(attached.contains("ok")) << attached.dump();
  // An attachment that does not fit leaves nothing behind either.
  json too_big = drv.call("fs_save_attachment",
                          obj({{"workspaceId", id}, {"bytes", json(std::vector<int>(200 * 1024, 7))}, {"ext", "png"}}));
  // The 150 KiB of notes and these 200 KiB exceed the 256 KiB. The dump is cut short to keep a
  // failure readable.
  EXPECT_EQ(too_big["err"], "No space left on device (os error 28)") << too_big.dump().substr(0, 200);
  json files = drv.ok("fs_list_dir", obj({{"workspaceId", id}, {"relativePath", ".corvel/attachments"}}));
  // The one file is the three-byte attachment from before.
  EXPECT_EQ(files.size(), 1u) << files.dump();
}
