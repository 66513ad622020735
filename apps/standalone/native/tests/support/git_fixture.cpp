/*
 * Gives a test its own git settings, working folder and PATH entry, and builds repositories by
 * running shell scripts. The constructor saves the process-wide values it or the stub methods
 * change, and the destructor puts them back. New repositories and clones go through the same
 * script runner, so a failing git command fails the test with its output.
 */
#include "support/git_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace corvel::app::fixture {

namespace fs = std::filesystem;

// A quote inside the text closes the string, adds an escaped quote and opens it again: `it's`
// becomes `'it'\''s'`.
std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

GitEnv::GitEnv()
    : old_path_(getenv_opt("PATH")),
      old_cfg_(getenv_opt("GIT_CONFIG_GLOBAL")),
      old_nosys_(getenv_opt("GIT_CONFIG_NOSYSTEM")) {
  old_cwd_ = fs::current_path();
  fs::create_directories(root() / "bin");
  fs::create_directories(root() / "work");
  write_file(root() / "gitconfig",
             "[user]\n\tname = Osmira Test\n\temail = test@osmira.invalid\n[init]\n\tdefaultBranch = main\n"
             "[advice]\n\tdetachedHead = false\n[protocol \"file\"]\n\tallow = always\n");
  ::setenv("GIT_CONFIG_GLOBAL", (root() / "gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // Relative paths in a test now resolve inside the temporary root; the former folder was saved
  // above for the destructor.
  fs::current_path(root() / "work");
}

GitEnv::~GitEnv() {
  // Leaves the temporary folder before the TempEnv destructor, which runs after this body, deletes
  // it.
  fs::current_path(old_cwd_);
  restore("PATH", old_path_);
  restore("GIT_CONFIG_GLOBAL", old_cfg_);
  restore("GIT_CONFIG_NOSYSTEM", old_nosys_);
}

std::string GitEnv::sh(const fs::path& dir, const std::string& script) {
  // The braces make `2>&1` cover the whole script, and the newline before the closing one ends its
  // last command. If cd fails, the script does not run.
  std::string cmd = "cd " + q(dir.string()) + " && { " + script + "\n} 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed";
    return {};
  }
  std::string out;
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script << "\n" << out;
  return out;
}

fs::path GitEnv::repo(const std::string& name, bool commit) {
  fs::path dir = root() / name;
  fs::create_directories(dir);
  sh(dir,
     commit ? "git init -q && echo hello > README.md && git add README.md && git commit -qm first" : "git init -q");
  return fs::canonical(dir);
}

fs::path GitEnv::clone(const std::string& src, const std::string& name) {
  sh(root(), "git clone -q " + q(src) + " " + q(name));
  return fs::canonical(root() / name);
}

void GitEnv::stub_git(const std::string& body) {
  fs::path p = root() / "bin" / "git";
  write_file(p, "#!/bin/sh\n" + body + "\n");
  // write_file creates a plain file, and the PATH search needs the execute bit.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ::setenv("PATH", ((root() / "bin").string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
}

void GitEnv::hide_git() {
  std::error_code ec;
  // PATH becomes this folder alone, so a stub left by stub_git would still be found.
  fs::remove(root() / "bin" / "git", ec);
  ::setenv("PATH", (root() / "bin").c_str(), 1);
}

}  // namespace corvel::app::fixture
