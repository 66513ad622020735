/*
 * Shows desktop notifications over D-Bus and exposes them as plugin commands. Each request opens
 * its own session-bus connection, makes blocking calls on it and drops it again, so no connection
 * is shared between calls. The plugin handler rejects unknown commands at once and runs the others
 * on a detached thread, which answers through reply when the bus has responded. The permission
 * commands have no user setting behind them: they report whether a notification service is running
 * or can be started.
 */
#include <corvel/shell/notification_plugin.hpp>

#include "../glib/handles.hpp"

#include <gio/gio.h>

#include <thread>

namespace corvel::shell {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;

using VariantPtr = GHandle<GVariant, g_variant_unref>;
using VariantIterPtr = GHandle<GVariantIter, g_variant_iter_free>;

// A private connection per call: the shared session singleton would outlive a test's bus
// and cannot follow DBUS_SESSION_BUS_ADDRESS once it is made.
GObjectPtr<GDBusConnection> session_bus(std::string& error) {
  GErrorHolder err;
  GMallocPtr<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!address) {
    error = err.message("no session bus");
    return nullptr;
  }
  // Talking to a bus daemon, not a single peer, needs both flags: the first runs the client side
  // of authentication, the second sends the Hello that obtains a bus name.
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  auto bus = adopt_object(g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, err.out()));
  if (!bus) error = err.message("cannot connect to the session bus");
  return bus;
}

// Serves two bus methods. NameHasOwner takes the service name and answers "(b)";
// ListActivatableNames takes nothing and answers "(as)". The first letter of the method decides
// whether the argument is sent, so another method needs a look at that test. A failed call counts
// as not known.
bool name_known(GDBusConnection* bus, const char* method) {
  VariantPtr r(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, method[0] == 'N' ? g_variant_new("(s)", kName) : nullptr, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  if (!r) return false;
  bool found = false;
  if (g_variant_is_of_type(r.get(), G_VARIANT_TYPE("(b)"))) {
    gboolean b = FALSE;
    g_variant_get(r.get(), "(b)", &b);
    found = b;
  } else if (g_variant_is_of_type(r.get(), G_VARIANT_TYPE("(as)"))) {
    GVariantIter* filled = nullptr;
    const gchar* name = nullptr;
    g_variant_get(r.get(), "(as)", &filled);
    // The iterator is allocated by g_variant_get and must be freed here. The names read with "&s"
    // are borrowed from the reply and must not be.
    VariantIterPtr it(filled);
    while (g_variant_iter_next(it.get(), "&s", &name))
      if (g_strcmp0(name, kName) == 0) found = true;
  }
  return found;
}

Notification from_args(const Json& args) {
  // Accepts both {"options": {"title": "Hi"}} and {"title": "Hi"}. A missing field or one that is
  // not a string becomes an empty string.
  const Json& o = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  auto text = [&](const char* key) {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
  };
  return Notification{text("title"), text("body"), text("sound")};
}

}  // namespace

bool notification_service_available() {
  std::string error;
  auto bus = session_bus(error);
  if (!bus) return false;
  // A service that is not running still counts if the bus can start it on demand. The second query
  // runs only when the first says no, so the two can wait up to 10 seconds together.
  return name_known(bus.get(), "NameHasOwner") || name_known(bus.get(), "ListActivatableNames");
}

std::expected<std::uint32_t, std::string> send_notification(const std::string& app_name, const Notification& n,
                                                            const std::string& desktop_entry) {
  std::string error;
  auto bus = session_bus(error);
  if (!bus) return std::unexpected("no session bus: " + error);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop's sound naming: "default" is the theme's message sound.
  if (!n.sound.empty())
    g_variant_builder_add(&hints, "{sv}", "sound-name",
                          g_variant_new_string(n.sound == "default" ? "message-new-instant" : n.sound.c_str()));
  if (!desktop_entry.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry.c_str()));
  const gchar* no_actions[] = {nullptr};
  // The 0 means that no earlier notification is replaced, and -1 leaves the display time to the
  // server. g_variant_new consumes the hints builder, and the call below takes over the floating
  // params, so neither is freed here.
  GVariant* params = g_variant_new("(susss^asa{sv}i)", app_name.c_str(), 0u, "", n.title.c_str(), n.body.c_str(),
                                   no_actions, &hints, -1);
  GErrorHolder err;
  // With "(u)" as the expected type, a reply of another shape becomes an error, so the
  // g_variant_get further down always meets a matching value.
  VariantPtr r(g_dbus_connection_call_sync(bus.get(), kName, kPath, kName, "Notify", params, G_VARIANT_TYPE("(u)"),
                                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, err.out()));
  bus.reset();
  if (!r) return std::unexpected("the notification could not be shown: " + err.message("no answer"));
  guint32 id = 0;
  g_variant_get(r.get(), "(u)", &id);
  return id;
}

PluginSpec notification_plugin_spec(std::string app_name) {
  PluginSpec spec;
  spec.name = "notification";
  spec.handler = [app_name](Host& host, CommandCall call, Reply reply) {
    const std::string& cmd = call.name;
    bool permission = cmd == "request_permission" || cmd == "permission_state" || cmd == "check_permissions";
    if (cmd != "is_permission_granted" && !permission && cmd != "notify" && cmd != "show")
      return reply.error("command plugin:notification|" + cmd + " not found");
    // The bus calls block, so they leave the calling thread. The thread owns copies of what it
    // needs, and the identifier is read from host beforehand, so host itself is not touched later.
    std::thread([cmd, permission, app_name, entry = host.identifier(), args = std::move(call.args), reply] {
      if (cmd == "is_permission_granted") return reply.ok(notification_service_available());
      if (permission) return reply.ok(notification_service_available() ? "granted" : "denied");
      auto sent = send_notification(app_name, from_args(args), entry);
      if (!sent) return reply.error(sent.error());
      reply.ok(nullptr);
    }).detach();
  };
  return spec;
}

}  // namespace corvel::shell
