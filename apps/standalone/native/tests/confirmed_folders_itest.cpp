// Which folders db_workspace_upsert_from_dialog accepts, on a real database file: picks of
// this run (by their canonical form, and the repository around a pick), folders clone or
// create made, and rows confirmed before; everything else is refused and nothing is stored.

#include <corvel/app/confirmed_folders.hpp>
#include <corvel/app/db_init.hpp>
#include <corvel/app/dispatcher.hpp>
#include <corvel/app/workspaces.hpp>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

using namespace corvel::app;
using fixture::call;
using fixture::RawDb;
namespace fs = std::filesystem;

namespace {

struct ConfirmedFolders : ::testing::Test {
  fixture::TempEnv env;
  AppState state;
  fs::path root = env.root() / "w";
  void SetUp() override {
    ASSERT_TRUE(db::init(state).has_value());
    for (const char* d : {"picked", "repo/.git", "repo/sub/deep", "outer/.git", "outer/inner/.git", "outer/inner/x",
                          "made", "other", "gone-but-confirmed", "unconfirmed"})
      fs::create_directories(root / d);
    fs::create_directory_symlink(root / "picked", root / "link");
  }
  void TearDown() override { forget_noted_folders(); }
};

TEST_F(ConfirmedFolders, OnlyPickedMadeOrAlreadyConfirmedFoldersAreAccepted) {
  note_picked_folder(root / "picked");
  note_picked_folder(root / "repo/sub/deep");
  note_picked_folder(root / "outer/inner/x");
  note_created_folder(root / "made");
  auto db = state.db.get();
  ASSERT_TRUE(workspace_upsert_from_dialog(*db, (root / "gone-but-confirmed").string(), "G"));
  ASSERT_TRUE(workspace_upsert(*db, (root / "unconfirmed").string(), "U"));
  fs::remove(root / "gone-but-confirmed");

  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {(root / "picked").string(), true},
      {(root / "picked").string() + "/", true},
      {(root / "link").string(), true},  // a link to a pick names the same folder
      {(root / "other/../picked").string(), true},
      {(root / "repo").string(), true},         // the repository around a pick
      {(root / "repo/sub").string(), false},    // between the pick and its repository
      {root.string(), false},                   // above the repository
      {(root / "outer/inner").string(), true},  // the nearest repository only
      {(root / "outer").string(), false},
      {(root / "made").string(), true},
      {(root / "gone-but-confirmed").string(), true},  // confirmed in an earlier run
      {(root / "unconfirmed").string(), false},        // stored, but never confirmed
      {(root / "other").string(), false},
      {(root / "missing").string(), false},
      {"picked", false},  // relative: never a pick
      {"", false},
      {std::string((root / "picked").string()) + std::string("\0x", 2), false},
  };
  for (const auto& c : cases) {
    auto r = call(state, "db_workspace_upsert_from_dialog", nlohmann::json{{"path", c.path}, {"name", "N"}}.dump());
    if (c.accepted) {
      EXPECT_TRUE(r.ok) << c.path << ": " << r.json;
      continue;
    }
    EXPECT_EQ(r, error_reply(std::string(kFolderNotChosen) + c.path)) << c.path;
  }
  // A refused folder leaves the table as it was; an unconfirmed row stays unconfirmed.
  RawDb raw(env.db_file());
  EXPECT_EQ(raw.scalar("SELECT from_dialog FROM workspaces WHERE path = '" + (root / "unconfirmed").string() + "'"),
            "0");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM workspaces WHERE path = '" + (root / "other").string() + "'"), "0");
}

TEST_F(ConfirmedFolders, PicksAreCanonicalisedWhenNoted) {
  // Noted through a link, looked up by the real folder, and the other way round.
  note_picked_folder(root / "link");
  note_created_folder(root / "made/../made");
  EXPECT_TRUE(call(state, "db_workspace_upsert_from_dialog",
                   nlohmann::json{{"path", (root / "picked").string()}, {"name", "P"}}.dump())
                  .ok);
  EXPECT_TRUE(call(state, "db_workspace_upsert_from_dialog",
                   nlohmann::json{{"path", (root / "made").string()}, {"name", "M"}}.dump())
                  .ok);
  // Forgetting the run's notes leaves what the database confirmed.
  forget_noted_folders();
  EXPECT_TRUE(call(state, "db_workspace_upsert_from_dialog",
                   nlohmann::json{{"path", (root / "made").string()}, {"name", "M"}}.dump())
                  .ok);
  EXPECT_TRUE(call(state, "db_workspace_upsert_from_dialog",
                   nlohmann::json{{"path", (root / "link").string()}, {"name", "L"}}.dump())
                  .ok)
      << "a link to a confirmed folder names that folder";
  EXPECT_FALSE(call(state, "db_workspace_upsert_from_dialog",
                    nlohmann::json{{"path", (root / "other").string()}, {"name", "O"}}.dump())
                   .ok);
}

}  // namespace
