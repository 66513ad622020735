/*
 * Probes for a daemon by connecting to its socket and dropping the connection, once or in a
 * bounded retry loop.
 */
#include <corvel/plugin/daemon_client.hpp>

#include <thread>

namespace corvel::plugin {

bool daemon_is_listening(const std::string& path, std::chrono::milliseconds limit) {
  return protocol::connect_unix(path, limit).has_value();
}

bool await_daemon(const std::string& path, std::chrono::milliseconds probe_limit) {
  for (int i = 0; i < kStartProbes; ++i) {
    if (daemon_is_listening(path, probe_limit)) return true;
    // The gap also follows the last failed probe.
    std::this_thread::sleep_for(kStartProbeGap);
  }
  return false;
}

}  // namespace corvel::plugin
