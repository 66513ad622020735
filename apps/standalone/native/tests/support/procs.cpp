/*
 * Provides script stubs, scoped environment changes and child processes that end with the test.
 * Both kinds of child are forked and exec the sleep program, and the returned Child owns the pid.
 * A listener's child inherits an already listening socket and runs through a link, which gives the
 * process its name. Waiting and destruction share a reaped flag, so a pid that was already
 * collected, and may be in use again, is not signalled.
 */
#include "support/procs.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace corvel::app::fixture {
namespace {

std::optional<std::string> getenv_opt(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void set_or_unset(const std::string& name, const std::optional<std::string>& v) {
  if (v)
    ::setenv(name.c_str(), v->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

std::string sleep_program() {
  for (const char* p : {"/usr/bin/sleep", "/bin/sleep"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  throw std::runtime_error("no sleep program");
}

// Forks and execs `program` (argv[0] = program); `in_child` runs first in the child.
template <typename F>
Child spawn(const std::string& program, F in_child) {
  // Seconds for sleep: a child that nobody kills ends by itself after ten minutes.
  std::string arg = "600";
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Runs between fork and exec, so changes to the user or to descriptor flags touch the child
    // alone.
    in_child();
    char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  // A failed exec does not throw here; it shows only as exit status 127 of the child.
  return Child(pid);
}

}  // namespace

void write_script(const std::filesystem::path& path, const std::string& body) {
  {
    // The block closes the file before the script can be run; Linux refuses to exec a file that is
    // still open for writing.
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
}

// The old value is looked up through name_, which is declared first and so already holds the text
// moved out of `name`.
EnvVar::EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(getenv_opt(name_)) {
  set_or_unset(name_, value);
}

EnvVar::~EnvVar() {
  set_or_unset(name_, old_);
}

PathFirst::PathFirst(const std::filesystem::path& dir)
    : EnvVar("PATH", dir.string() + ":" + getenv_opt("PATH").value_or("/usr/bin:/bin")) {}

Child::~Child() {
  // A moved-from Child has pid -1, and kill with -1 would signal every process this user may
  // signal.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::optional<int> Child::wait_for(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. The check comes before the deadline test, so even 0 ms
    // looks once.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Child start_sleeper(std::optional<uid_t> uid) {
  // The group goes first, because a process that has given up root may no longer change it. The
  // uid number serves as the group number too.
  return spawn(sleep_program(), [uid] {
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
  });
}

Listener start_listener(const std::filesystem::path& dir, const std::string& name, const std::string& host) {
  const auto link = dir / name;
  std::error_code ec;
  // An existing link is kept, so several listeners can share one name.
  if (!std::filesystem::exists(link)) std::filesystem::create_symlink(sleep_program(), link, ec);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  // Port 0 in addr lets the kernel choose; getsockname then writes the chosen port back into addr,
  // from where the result takes it.
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("listen failed");
  }
  // Only the child keeps the socket across its exec; ours is closed at once.
  Child child = spawn(link.string(), [fd] { ::fcntl(fd, F_SETFD, 0); });
  ::close(fd);
  // Until its exec the child still carries our name; callers look for `name`.
  const std::string comm_file = "/proc/" + std::to_string(child.pid()) + "/comm";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::string comm;
    std::ifstream in(comm_file);
    std::getline(in, comm);
    // The kernel keeps 15 bytes of a process name: `corvel-web-server` appears as
    // `corvel-web-serv`.
    if (comm == name.substr(0, 15)) break;
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("listener did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Listener{std::move(child), ntohs(addr.sin_port)};
}

}  // namespace corvel::app::fixture
