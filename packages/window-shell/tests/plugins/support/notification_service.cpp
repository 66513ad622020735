/*
 * Starts a throwaway dbus-daemon and answers Notify calls on it, so a test can look at what would
 * have reached the desktop. PrivateBus comes first, because its address is what the service
 * connects to. The service runs a GLib main loop on its own thread; the Notify handler appends to
 * received_ there, and received() copies that list under the same mutex. Both constructors block,
 * one until the daemon has printed its address and the other until the bus name has been
 * requested, so a test may send as soon as they return.
 */
#include "notification_service.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace corvel::shell::testing {

PrivateBus::PrivateBus() {
  char tmpl[] = "/tmp/corvel-bus-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // A bus of our own with no service folders, so no notification service installed on the
  // machine can be started on it.
  std::ofstream(dir_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << dir_.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipe becomes the daemon's standard output, the descriptor that --print-address=1 writes
  // to.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string conf = "--config-file=" + (dir_ / "bus.conf").string();
  const char* argv[] = {"dbus-daemon", conf.c_str(), "--nofork", "--nopidfile", "--print-address=1", nullptr};
  int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // If the parent kept this write end open, the read loop below would never see end of file from a
  // daemon that exits without printing.
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start dbus-daemon");
  // Reading stops at the newline, not at end of file: the daemon runs with --nofork and keeps its
  // output open for as long as it lives.
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
  close(out[0]);
  if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus() {
  // The daemon is waited for before its folder goes, since its socket and configuration live
  // there; waiting also reaps the child.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

FakeNotificationService::FakeNotificationService(const std::string& address) {
  thread_ = std::thread([this, address] {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered, so this push has to come before the registration below.
    g_main_context_push_thread_default(ctx);
    // The message-bus flag makes GDBus send the Hello call that a bus requires before any other
    // message.
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* call, gpointer self) {
          const gchar *app, *icon, *summary, *body;
          guint32 replaces;
          GVariant *actions, *hints;
          gint32 timeout;
          // "&s" borrows strings from params, while "@" hands out new references; that is why just
          // actions and hints are released below.
          g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                        &timeout);
          Received r{app, summary, body, "", ""};
          const gchar* sound = nullptr;
          // The lookup fails for a hint that is absent or not a string, and the field then stays
          // empty.
          if (g_variant_lookup(hints, "sound-name", "&s", &sound)) r.sound = sound;
          const gchar* entry = nullptr;
          if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) r.desktop_entry = entry;
          g_variant_unref(actions);
          g_variant_unref(hints);
          auto* me = static_cast<FakeNotificationService*>(self);
          {
            // The record is stored before the reply goes out, so a client that has its answer will
            // find its notification in received().
            std::lock_guard lock(me->mu_);
            me->received_.push_back(r);
          }
          g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 7u));
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The object is registered before the name is requested, so a client that sees the name owned
    // also finds the object behind it.
    GVariant* r =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lock(mu_);
      loop_ = loop;
      ctx_ = ctx;
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(bus);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return ready_; });
}
FakeNotificationService::~FakeNotificationService() {
  // The quit is queued on the service's context instead of called from here: ready_ is set before
  // the loop runs, and a direct quit in that gap would be lost, while a queued one is dispatched
  // once the loop starts.
  g_main_context_invoke(
      ctx_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // The thread uses the mutex and the list, so it must end before the members are destroyed.
  thread_.join();
}
std::vector<Received> FakeNotificationService::received() {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace corvel::shell::testing
