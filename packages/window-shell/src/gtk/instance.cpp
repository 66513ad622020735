// One running instance per user. The application registers its identifier on the session
// bus (GtkApplication); a second start finds the name owned, asks the first to show its
// window and ends. Beside the bus, the first instance holds a lock in its data folder, so
// two instances that do not share a bus (none at all, two logins) never write the same
// database and snapshot: the later one says so and ends.

#include "impl.hpp"

#include <corvel/shell/process_plugin.hpp>

#include "../glib/handles.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace corvel::shell {
namespace fs = std::filesystem;

namespace {

// After an update's restart the old process is still ending: wait for it (bounded), so the
// new one does not hand over to it.
void wait_for_replaced_process() {
  const char* text = std::getenv(kRestartOfEnv);
  if (!text) return;
  char* end = nullptr;
  long pid = std::strtol(text, &end, 10);
  bool valid = end && *end == '\0' && pid > 1 && pid != getpid();
  unsetenv(kRestartOfEnv);  // not for the shells and tools started later
  if (!valid) return;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;  // already gone
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 15000) < 0 && errno == EINTR) {
  }
  close(fd);
}

void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (impl->trace) std::cerr << "[corvel-shell] another start asked for the window" << std::endl;
  Window* w = impl->find_window("main");
  if (!w && !impl->windows.empty()) w = impl->windows.begin()->second.get();
  if (!w) return;
  gtk_window_deiconify(w->window);
  gtk_window_present(w->window);
}

void tell_already_running(const App::Impl& impl, const std::string& text) {
  std::cerr << "[corvel-shell] " << text << std::endl;
  // Someone who started it from the desktop sees no standard error.
  if (impl.options.automation) return;
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), impl.ctx->product_name.c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace

App::Impl::InstanceRole App::Impl::claim_instance() {
  wait_for_replaced_process();
  const std::string& id = ctx->identifier;
  if (g_application_id_is_valid(id.c_str())) {
    instance_app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GErrorHolder err;
    if (!g_application_register(G_APPLICATION(instance_app), nullptr, err.out())) {
      std::cerr << "[corvel-shell] the session bus did not take the application's name: "
                << err.message("no reason given") << std::endl;
    } else if (g_application_get_is_remote(G_APPLICATION(instance_app))) {
      g_application_activate(G_APPLICATION(instance_app));
      if (auto* bus = g_application_get_dbus_connection(G_APPLICATION(instance_app)))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      return InstanceRole::HandedOver;
    } else {
      g_signal_connect(instance_app, "activate", G_CALLBACK(on_activate), this);
    }
  }

  fs::path lock = data_dir / ".instance.lock";
  instance_lock = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (instance_lock < 0) {
    // Without the lock the bus name still keeps a second start on this bus away.
    std::cerr << "[corvel-shell] cannot open " << lock.string() << ": " << std::strerror(errno) << std::endl;
    return InstanceRole::First;
  }
  if (flock(instance_lock, LOCK_EX | LOCK_NB) == 0) return InstanceRole::First;
  if (errno != EWOULDBLOCK) {
    std::cerr << "[corvel-shell] cannot lock " << lock.string() << ": " << std::strerror(errno) << std::endl;
    return InstanceRole::First;
  }
  tell_already_running(*this, ctx->product_name + " is already running for this user (its data folder " +
                                  data_dir.string() +
                                  " is in use), but could not be asked to show its window: there is no session bus "
                                  "shared with it.");
  return InstanceRole::Refused;
}

}  // namespace corvel::shell
