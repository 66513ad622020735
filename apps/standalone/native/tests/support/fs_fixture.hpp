#pragma once

// A private HOME and data folder, an open database and helpers to register workspaces, for
// the tests of the workspace file commands.

#include <corvel/app/app_state.hpp>
#include <corvel/app/db_init.hpp>
#include <corvel/app/dispatcher.hpp>
#include <corvel/app/fs.hpp>
#include <corvel/app/workspaces.hpp>
#include <corvel/base/util.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_env.hpp"

namespace corvel::app::fixture {

namespace stdfs = std::filesystem;

class FsWorld {
 public:
  FsWorld() {
    auto r = db::init(state);
    if (!r) ADD_FAILURE() << r.error();
    // realpath of the temporary folder, so expectations compare with canonical paths.
    base = stdfs::canonical(env.root());
    ws = base / "ws";
    stdfs::create_directories(ws);
  }

  Db& db() { return *state.db.get(); }

  // A workspace confirmed through the folder picker (or not).
  std::string add(const std::string& path, bool confirmed = true) {
    auto row = confirmed ? workspace_upsert_from_dialog(db(), path, "w") : workspace_upsert(db(), path, "w");
    if (!row) {
      ADD_FAILURE() << row.error();
      return {};
    }
    return row->id;
  }

  TempEnv env;
  AppState state;
  stdfs::path base, ws;
};

inline std::string sys(int err) {
  return core::os_error_text(err);
}

inline void symlink_to(const std::string& target, const stdfs::path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

}  // namespace corvel::app::fixture
