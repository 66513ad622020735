#pragma once

// The notification plugin ("notification") over the desktop's notification service,
// org.freedesktop.Notifications on the session D-Bus (GIO's D-Bus API).
//
//   is_permission_granted      -> true when the service is there
//   request_permission, permission_state, check_permissions -> "granted" or "denied"
//   notify {options: {title, body, sound}} (or the fields themselves) -> null
//
// The bus is asked on a worker thread; a missing bus or service is "denied", never an error.

#include <corvel/shell/host.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace corvel::shell {

struct Notification {
  std::string title;
  std::string body;
  std::string sound;  // "default", a sound name, or empty for the service's own choice
};

// Whether a notification service owns, or can be started for, the well-known name.
bool notification_service_available();

// The service's id of the new notification. `desktop_entry` (the application's identifier,
// the name of its desktop entry without ".desktop") lets the desktop show the notification
// with the application's icon and group it with its window.
std::expected<std::uint32_t, std::string> send_notification(const std::string& app_name, const Notification& n,
                                                            const std::string& desktop_entry = {});

PluginSpec notification_plugin_spec(std::string app_name = "Osmira");

}  // namespace corvel::shell
