// Started from inside a spawned shell, reports what that shell was given: its arguments,
// its initial environment and working directory (from /proc/<parent>), its session and
// controlling terminal and what its 0, 1 and 2 are, and, for itself as the shell's child, the
// signal state and open descriptors it inherited.
//   corvel-test-probe OUTFILE
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string nul_list(const std::string& raw, char sep) {
  std::string out = raw;
  for (char& c : out)
    if (c == '\0') c = sep;
  if (!out.empty() && out.back() == sep) out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string parent = "/proc/" + std::to_string(getppid());
  std::ostringstream out;
  out << "cmdline=" << nul_list(slurp(parent + "/cmdline"), '\x1f') << "\n";
  char cwd[4096];
  ssize_t n = readlink((parent + "/cwd").c_str(), cwd, sizeof cwd - 1);
  out << "cwd=" << std::string(cwd, n > 0 ? static_cast<size_t>(n) : 0) << "\n";
  // The shell's pid, session and controlling terminal (fields 1, 6 and 7 of its stat).
  {
    std::string stat = slurp(parent + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session, tty_nr;
    rest >> state >> ppid >> pgrp >> session >> tty_nr;
    out << "shell=" << getppid() << " " << session << " " << tty_nr << "\n";
  }
  out << "stdio=";
  for (int fd = 0; fd < 3; ++fd) {
    char target[4096];
    ssize_t got = readlink((parent + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    out << (fd ? "," : "") << std::string(target, got > 0 ? static_cast<size_t>(got) : 0);
  }
  out << "\n";
  std::istringstream status(slurp("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) out << line << "\n";
  out << "fds=";
  if (DIR* d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    bool first = true;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (std::stoi(e->d_name) == own) continue;
      out << (first ? "" : ",") << e->d_name;
      first = false;
    }
    closedir(d);
  }
  out << "\n";
  std::istringstream env(slurp(parent + "/environ"));
  for (std::string kv; std::getline(env, kv, '\0');) out << "env:" << kv << "\n";

  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << out.str();
  }
  return std::rename(tmp.c_str(), argv[1]) == 0 ? 0 : 1;
}
