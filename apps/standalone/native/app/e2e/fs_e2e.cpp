// The workspace file commands answer through the real window's bridge: the page invokes them
// with window.__CORVEL__.invoke, the dispatcher runs them inline, and results and error texts
// come back to the page unchanged.

#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace corvel::e2e {
namespace {

json ok(Harness& h, const std::string& cmd, const json& args) {
  json r = invoke(h, cmd, args);
  EXPECT_TRUE(r.contains("ok")) << cmd << " " << args.dump() << " -> " << r.dump();
  return r.value("ok", json());
}

std::string err(Harness& h, const std::string& cmd, const json& args) {
  json r = invoke(h, cmd, args);
  EXPECT_TRUE(r.contains("err")) << cmd << " " << args.dump() << " -> " << r.dump();
  return r.value("err", std::string());
}

// The workspace is a folder the user chose: the scripted answer stands in for the picker.
void pick_folder(Harness& h, const fs::path& dir) {
  h.answer_dialog({{"open", dir.string()}});
  EXPECT_EQ(ok(h, "plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", false}}}}), json(dir.string()));
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(StandaloneE2E, WorkspaceFileCommandsAnswerThroughTheBridge) {
  Harness h;
  fs::path ws = fs::canonical(h.root()) / "ws";
  fs::create_directories(ws / "src");
  fs::create_directories(ws / ".git");
  write(ws / "src" / "main.rs", "fn main() {}\n");
  write(ws / "README.md", "# hi\n");
  write(ws / ".env", "SECRET=1\n");
  ::chmod((ws / ".env").c_str(), 0600);
  h.start_app();

  pick_folder(h, ws);
  json row = ok(h, "db_workspace_upsert_from_dialog", {{"path", ws.string()}, {"name", "ws"}});
  std::string id = row.value("id", "");
  ASSERT_EQ(id.size(), 36u) << row.dump();

  json list = ok(h, "fs_list_dir", {{"workspaceId", id}, {"relativePath", ""}});
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"src", ".env", "README.md"}));

  json file = ok(h, "fs_read_text_file", {{"workspaceId", id}, {"relativePath", ".env"}});
  EXPECT_EQ(file["content"], "SECRET=1\n");
  json stamp = ok(h, "fs_write_text_file",
                  {{"workspaceId", id},
                   {"relativePath", ".env"},
                   {"content", "SECRET=2\n"},
                   {"expectedSize", file["size"]},
                   {"expectedModifiedAt", file["modified_at"]}});
  EXPECT_EQ(stamp["path"], ".env");
  EXPECT_EQ(read_text(ws / ".env"), "SECRET=2\n");
  struct stat st;
  ASSERT_EQ(::stat((ws / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The page gets the command's own sentences as the rejection.
  EXPECT_EQ(err(h, "fs_write_text_file",
                {{"workspaceId", id},
                 {"relativePath", ".env"},
                 {"content", "stale"},
                 {"expectedSize", file["size"]},
                 {"expectedModifiedAt", file["modified_at"]}}),
            "File changed on disk. Reload before saving.");
  EXPECT_EQ(err(h, "fs_read_text_file", {{"workspaceId", id}, {"relativePath", "../etc/passwd"}}),
            "Parent paths are not allowed.");
  EXPECT_EQ(err(h, "fs_list_dir", {{"workspaceId", "nope"}, {"relativePath", ""}}), "Workspace was not found.");

  json bytes = ok(h, "fs_read_bytes", {{"path", (ws / "README.md").string()}});
  EXPECT_EQ(bytes, json::array({'#', ' ', 'h', 'i', '\n'}));
  EXPECT_EQ(ok(h, "fs_path_exists", {{"path", (ws / "src").string()}}), true);
  EXPECT_EQ(ok(h, "fs_path_exists", {{"path", (ws / "nope").string()}}), false);

  json index = ok(h, "fs_fuzzy_index", {{"root", ws.string()}, {"max", 200}});
  std::set<std::string> paths;
  for (auto& e : index) paths.insert(e["path"]);
  EXPECT_EQ(paths, (std::set<std::string>{"src", "src/main.rs", "README.md", ".env"}));

  json saved = ok(h, "fs_save_attachment", {{"workspaceId", id}, {"bytes", {1, 2, 3}}, {"ext", "png"}});
  ASSERT_TRUE(saved.is_string());
  EXPECT_TRUE(saved.get<std::string>().starts_with((ws / ".corvel" / "attachments").string() + "/"));
  EXPECT_EQ(read_text(saved.get<std::string>()), std::string("\x01\x02\x03"));
  EXPECT_EQ(read_text(ws / ".gitignore"), ".corvel/\n");

  // The harness's xdg-open stub, first on the application's PATH, logs its arguments.
  // The reply does not wait for the opener, so its call is waited for.
  EXPECT_TRUE(ok(h, "fs_reveal_in_finder", {{"path", (ws / "README.md").string()}}).is_null());
  EXPECT_TRUE(wait_for([&] { return read_text(h.xdg_open_log()) == ws.string() + "\n"; }))
      << read_text(h.xdg_open_log());
}

// Large replies one after the other: the bridge once made every reply value in a context of
// its own, and WebKit crashed serialising large ones after a few calls.
TEST(StandaloneE2E, ManyLargeFileReadsInARow) {
  Harness h;
  fs::path ws = fs::canonical(h.root()) / "ws";
  fs::create_directories(ws);
  std::string text;
  while (text.size() < (1u << 20)) text += "line of text in a large file\n";
  write(ws / "big.txt", text);
  h.start_app();
  pick_folder(h, ws);
  json row = ok(h, "db_workspace_upsert_from_dialog", {{"path", ws.string()}, {"name", "ws"}});
  // One call per script: the reads follow each other through the same bridge, and each script
  // stays well inside WebDriver's script time-out however slow the machine is.
  for (int i = 0; i < 25; ++i) {
    json r = h.execute_async(R"(
      const [id, done] = arguments;
      window.__CORVEL__.invoke('fs_read_text_file', {workspaceId: id, relativePath: 'big.txt'})
        .then(f => done({len: f.content.length}), e => done({err: String(e)}));
    )",
                             json::array({row["id"]}));
    ASSERT_EQ(r, json({{"len", text.size()}})) << "read " << i << ": " << r.dump();
  }
}

}  // namespace
}  // namespace corvel::e2e
