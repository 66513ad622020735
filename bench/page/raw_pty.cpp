/*
 * Runs an interactive zsh on the slave side of a pseudo-terminal and times it from the master
 * side. The constructor forks the shell, gives it a known prompt and waits until that is drawn;
 * the two measurements then write input to the master and time what comes back. They share
 * `tail_`, the last output read, which is emptied before a wait so that an earlier prompt cannot
 * satisfy it. A measurement that succeeds ends with a drain, so the next one starts on a quiet
 * terminal.
 */
#include "raw_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace corvel::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPrompt = "RAWPROMPT> ";

}  // namespace

RawZsh::RawZsh(const std::string& home) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("posix_openpt failed");
  std::string slave_name = ptsname(master_);
  winsize ws{40, 120, 0, 0};
  pid_ = fork();
  if (pid_ == 0) {
    // TIOCSCTTY below needs a session leader without a controlling terminal. With the slave as
    // that terminal, a 0x03 byte written to the master becomes SIGINT for the foreground job.
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0) _exit(126);
    ioctl(slave, TIOCSCTTY, 0);
    ioctl(slave, TIOCSWINSZ, &ws);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    setenv("HOME", home.c_str(), 1);
    setenv("TERM", "xterm-256color", 1);
    execlp("zsh", "zsh", "-f", "-i", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  drain(300);
  write_all(std::string("PS1='") + kPrompt + "'\n");
  if (!read_until_tail(kPrompt, 5000)) throw std::runtime_error("raw zsh drew no prompt");
  drain(100);
}

RawZsh::~RawZsh() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void RawZsh::write_all(const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    ssize_t n = write(master_, s.data() + off, s.size() - off);
    if (n <= 0) throw std::runtime_error("pty write failed");
    off += static_cast<std::size_t>(n);
  }
}

bool RawZsh::read_until_tail(const std::string& marker, int limit_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    tail_.append(buf, static_cast<std::size_t>(n));
    // Chunks are appended before the search, so a prompt split between two reads still matches,
    // while a flood cannot grow the buffer past 4,096 bytes.
    if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 4096);
    // zle ends its prompt with an erase to the end of the line; the command's own echo has
    // the prompt text too, but not followed by that.
    auto nl = tail_.rfind('\n');
    if (tail_.find(marker + "\x1b[K", nl == std::string::npos ? 0 : nl) != std::string::npos) return true;
  }
  return false;
}

void RawZsh::drain(int quiet_ms) {
  char buf[65536];
  while (true) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) <= 0) break;
    if (read(master_, buf, sizeof buf) <= 0) break;
  }
  tail_.clear();
}

double RawZsh::keystroke(unsigned char byte) {
  auto t0 = Clock::now();
  write_all(std::string(1, static_cast<char>(byte)));
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return -1;
  auto t1 = Clock::now();
  drain(5);
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double RawZsh::interrupt_flood(int flood_ms) {
  write_all("yes\n");
  // With a quiet time of 0 this takes what is already readable and stops at the first empty poll.
  drain(0);
  auto until = Clock::now() + std::chrono::milliseconds(flood_ms);
  char buf[65536];
  while (Clock::now() < until)
    if (read(master_, buf, sizeof buf) <= 0) break;
  tail_.clear();
  auto t0 = Clock::now();
  write_all("\x03");
  // Output still queued at the interrupt has to be read before the prompt, so that backlog is part
  // of the figure.
  if (!read_until_tail(kPrompt, 20000)) return -1;
  auto t1 = Clock::now();
  drain(50);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace corvel::bench
