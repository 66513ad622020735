// Loaded into corvel-command by the watch-limit test (LD_PRELOAD): inotify_add_watch refuses
// with ENOSPC, as the kernel does at the user's max_user_watches, after the number of calls
// that CORVEL_TEST_INOTIFY_WATCHES names. The real limit is the whole machine's to change.

#include <dlfcn.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" int inotify_add_watch(int fd, const char* path, std::uint32_t mask) {
  using Fn = int (*)(int, const char*, std::uint32_t);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "inotify_add_watch"));
  static std::atomic<long> used{0};
  if (const char* limit = std::getenv("CORVEL_TEST_INOTIFY_WATCHES")) {
    if (used.fetch_add(1) >= std::atol(limit)) {
      errno = ENOSPC;
      return -1;
    }
  }
  return real(fd, path, mask);
}
