// The notification plugin on a private session bus: a fake notification service receives
// what the page sends; without the service, or without a bus, permission is "denied".
#include <corvel/shell/notification_plugin.hpp>

#include "support/notification_service.hpp"
#include "support/plugin_fixtures.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace corvel::shell::testing {
namespace {

TEST(NotificationPlugin, ReachesTheServiceOnThePrivateBusAndIsGranted) {
  PrivateBus bus;
  // The last argument replaces an address already set, so the notification goes to the private bus
  // and not to the desktop of whoever runs the test.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // The service is up before the plugin is first asked, since permission depends on finding it.
  // Declared after the bus, it is also destroyed before it.
  FakeNotificationService service(bus.address());
  FakeHost host;
  auto spec = notification_plugin_spec();

  // Results are JSON text, so a boolean is bare while a string keeps its quotes.
  EXPECT_EQ(*call_plugin(spec, host, "is_permission_granted"), "true");
  EXPECT_EQ(*call_plugin(spec, host, "request_permission"), "\"granted\"");
  auto sent = call_plugin(
      spec, host, "notify",
      {{"options", {{"title", "Claude run finished"}, {"body", "Agent finished in demo"}, {"sound", "default"}}}});
  ASSERT_TRUE(sent) << sent.error();
  auto got = service.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app, "Osmira");
  EXPECT_EQ(got[0].summary, "Claude run finished");
  EXPECT_EQ(got[0].body, "Agent finished in demo");
  // The page's sound name "default" is translated into a name from the desktop's sound theme.
  EXPECT_EQ(got[0].sound, "message-new-instant");
  EXPECT_EQ(got[0].desktop_entry, "com.tarvo.osmira");  // the desktop shows it with the application's icon
}

TEST(NotificationPlugin, WithoutTheServiceOrWithoutABusPermissionIsDenied) {
  PrivateBus bus;
  TempDir dir;
  // The first address is a live bus with no notification service on it; the second names a socket
  // that does not exist, so even connecting fails.
  for (std::string address : {bus.address(), "unix:path=" + (dir.path() / "no-bus").string()}) {
    SCOPED_TRACE(address);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    FakeHost host;
    // Host and spec are built after the address is set, so neither is carried over from the round
    // before.
    auto spec = notification_plugin_spec();
    EXPECT_EQ(*call_plugin(spec, host, "is_permission_granted"), "false");
    EXPECT_EQ(*call_plugin(spec, host, "request_permission"), "\"denied\"");
    EXPECT_EQ(*call_plugin(spec, host, "permission_state"), "\"denied\"");
    auto sent = call_plugin(spec, host, "notify", {{"options", {{"title", "t"}}}});
    ASSERT_FALSE(sent);
    // The beginning of the error tells which step failed: the bus answered but the call did not
    // succeed, or there was no bus to ask.
    EXPECT_TRUE(sent.error().starts_with(address == bus.address() ? "the notification could not be shown: "
                                                                  : "no session bus: "))
        << sent.error();
  }
}

}  // namespace
}  // namespace corvel::shell::testing
