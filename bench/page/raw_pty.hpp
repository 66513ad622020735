#pragma once

// The peers of the pane figures: zsh -f on a bare PTY, read and written directly, with no
// daemon, no bridge, no page and no emulator.

#include <string>
#include <vector>

namespace corvel::bench {

class RawZsh {
 public:
  explicit RawZsh(const std::string& home);
  ~RawZsh();
  RawZsh(const RawZsh&) = delete;
  RawZsh& operator=(const RawZsh&) = delete;

  // One byte written, until the first echo byte is read; microseconds.
  double keystroke(unsigned char byte);
  // `yes` running for `flood_ms`, then Ctrl+C, until the prompt is read again; milliseconds.
  double interrupt_flood(int flood_ms);

 private:
  void write_all(const std::string& s);
  // Reads until `marker` is drawn as the prompt on the last line read (or `limit_ms` passes).
  bool read_until_tail(const std::string& marker, int limit_ms);
  void drain(int quiet_ms);

  int master_ = -1;
  int pid_ = -1;
  std::string tail_;
};

}  // namespace corvel::bench
