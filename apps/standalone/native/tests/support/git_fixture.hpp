#pragma once

// Real git repositories in a private environment: HOME, XDG_DATA_HOME, a global git
// configuration of the test's own (user name and e-mail set, no system file) and a
// working folder of its own; a folder first on PATH for stub programs.

#include "support/test_env.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace corvel::app::fixture {

class GitEnv : public TempEnv {
 public:
  GitEnv();
  ~GitEnv();

  // Runs `script` with sh in `dir`; fails the test on a non-zero exit. Returns stdout.
  std::string sh(const std::filesystem::path& dir, const std::string& script);
  // A new repository `name` under root() with one commit of README.md; canonical path.
  std::filesystem::path repo(const std::string& name, bool commit = true);
  // A clone of repository `src` (a folder under root()) as `name` under root(); canonical.
  std::filesystem::path clone(const std::string& src, const std::string& name);
  // Puts an executable `git` with this sh body first on PATH.
  void stub_git(const std::string& body);
  // Removes git from PATH altogether.
  void hide_git();

 private:
  std::optional<std::string> old_path_, old_cfg_, old_nosys_;
  std::filesystem::path old_cwd_;
};

// Single-quoted for sh.
std::string q(const std::string& s);

}  // namespace corvel::app::fixture
