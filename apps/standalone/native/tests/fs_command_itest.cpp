// The file commands through build/bin/corvel-command: the real dispatcher, a real database in
// --data, JSON lines in and out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <set>

#include "support/command_driver.hpp"
#include "support/test_env.hpp"

using namespace corvel::app;
using nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

struct World {
  World() {
    base = stdfs::canonical(env.root());
    ws = base / "ws";
    stdfs::create_directories(ws);
  }
  fixture::TempEnv env;
  stdfs::path base, ws;
};

json obj(std::initializer_list<std::pair<const std::string, json>> kv) {
  json o = json::object();
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

}  // namespace

TEST(FsThroughCorvelCommand, EveryFileCommandAnswers) {
  World w;
  fixture::write_file(w.ws / "notes.md", "hello");
  fixture::write_file(w.ws / "bad\xFF.txt", "x");
  stdfs::create_directories(w.ws / "src");
  fixture::write_file(w.ws / "src" / "main.rs", "fn main() {}");
  stdfs::create_directories(w.ws / "node_modules" / "x");
  ::mkfifo((w.ws / "fifo").c_str(), 0600);
  // A stub xdg-open first on PATH records its arguments.
  stdfs::create_directories(w.base / "stub");
  stdfs::path log = w.base / "xdg-open.log";
  fixture::write_file(w.base / "stub" / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + log.string() + "'\n");
  ::chmod((w.base / "stub" / "xdg-open").c_str(), 0755);
  std::string path_env = "PATH=" + (w.base / "stub").string() + ":" + std::getenv("PATH");
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, w.base / "appdata", {path_env}, {"--picked", w.ws.string()});

  json ws = drv.ok("db_workspace_upsert_from_dialog", obj({{"path", w.ws.string()}, {"name", "ws"}}));
  std::string id = ws["id"];

  json list = drv.ok("fs_list_dir", obj({{"workspaceId", id}, {"relativePath", ""}}));
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"node_modules", "src", "bad\xEF\xBF\xBD.txt", "fifo", "notes.md"}));

  json file = drv.ok("fs_read_text_file", obj({{"workspaceId", id}, {"relativePath", "notes.md"}}));
  EXPECT_EQ(file["content"], "hello");
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(drv.err("fs_read_text_file", obj({{"workspaceId", id}, {"relativePath", "fifo"}})),
            "Selected path is not a file.");

  json stamp = drv.ok("fs_write_text_file", obj({{"workspaceId", id},
                                                 {"relativePath", "notes.md"},
                                                 {"content", "hello, world"},
                                                 {"expectedSize", file["size"]},
                                                 {"expectedModifiedAt", file["modified_at"]}}));
  EXPECT_EQ(stamp["path"], "notes.md");
  EXPECT_EQ(stamp["size"], 12);
  EXPECT_EQ(fixture::read_file(w.ws / "notes.md"), "hello, world");
  EXPECT_EQ(drv.err("fs_write_text_file", obj({{"workspaceId", id},
                                               {"relativePath", "notes.md"},
                                               {"content", "stale"},
                                               {"expectedSize", 5},
                                               {"expectedModifiedAt", nullptr}})),
            "File changed on disk. Reload before saving.");

  json bytes = drv.ok("fs_read_bytes", obj({{"path", (w.ws / "src" / "main.rs").string()}}));
  ASSERT_TRUE(bytes.is_array());
  EXPECT_EQ(bytes.size(), 12u);
  EXPECT_EQ(bytes[0], 'f');

  EXPECT_EQ(drv.ok("fs_path_exists", obj({{"path", (w.ws / "src").string()}})), true);
  EXPECT_EQ(drv.ok("fs_path_exists", obj({{"path", "   "}})), false);

  json index = drv.ok("fs_fuzzy_index", obj({{"root", w.ws.string() + "/"}, {"max", 200}}));
  std::set<std::string> paths;
  for (auto& e : index) paths.insert(e["path"]);
  EXPECT_EQ(paths, (std::set<std::string>{"src", "src/main.rs", "bad\xEF\xBF\xBD.txt", "fifo", "notes.md"}));

  json saved = drv.ok("fs_save_attachment", obj({{"workspaceId", id}, {"bytes", {137, 80, 78, 71}}, {"ext", ".PNG"}}));
  std::string saved_path = saved;
  EXPECT_TRUE(saved_path.starts_with((w.ws / ".corvel" / "attachments").string() + "/"));
  EXPECT_TRUE(saved_path.ends_with(".png"));
  EXPECT_EQ(fixture::read_file(saved_path), "\x89PNG");
  EXPECT_EQ(fixture::read_file(w.ws / ".gitignore"), ".corvel/\n");

  // Reveal: the stub receives exactly one argument, the containing folder; a folder that
  // starts with "-" goes as "./-...".
  EXPECT_TRUE(drv.ok("fs_reveal_in_finder", obj({{"path", (w.ws / "notes.md").string()}})).is_null());
  EXPECT_TRUE(drv.ok("fs_reveal_in_finder", obj({{"path", "-rf/x"}})).is_null());
  EXPECT_TRUE(drv.ok("fs_reveal_in_finder", obj({{"path", (w.ws / "does-not-exist").string()}})).is_null());
  EXPECT_EQ(fixture::read_file(log), "1\n" + w.ws.string() + "\n1\n./-rf\n1\n" + w.ws.string() + "\n");
}

TEST(FsThroughCorvelCommand, RevealWithoutAnOpenerIsTheSystemsError) {
  World w;
  stdfs::create_directories(w.base / "empty-path");
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, w.base / "appdata", {"PATH=" + (w.base / "empty-path").string()});
  EXPECT_EQ(drv.err("fs_reveal_in_finder", obj({{"path", "/tmp/x"}})), "No such file or directory (os error 2)");
}
