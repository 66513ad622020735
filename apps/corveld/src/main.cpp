#include <corvel/daemon/server.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = corvel::daemon::run_daemon(args);
  // Connection and session threads may still be running; they end with the process.
  std::fflush(stderr);
  std::_Exit(status);
}
