/*
 * Holds one process-wide hook and passes it each folder path that is reported.
 */
#include <corvel/app/created_folders.hpp>

#include <mutex>

namespace corvel::app {

namespace {
std::mutex g_hook_mu;
CreatedFolderHook g_hook;
}  // namespace

void set_created_folder_hook(CreatedFolderHook hook) {
  std::lock_guard lk(g_hook_mu);
  g_hook = std::move(hook);
}

void note_created_folder(const std::string& path) {
  CreatedFolderHook hook;
  {
    std::lock_guard lk(g_hook_mu);
    hook = g_hook;
  }
  // The copy is called unlocked, so a hook may set another.
  if (hook) hook(path);
}

}  // namespace corvel::app
