#pragma once

// The update endpoint that test builds ask (apps/standalone/native/app/CMakeLists.txt) is one
// fixed loopback port, so the drives that serve it take turns: a drive waits while another
// holds the port.

#include "support/https_server.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvel::e2e {

inline constexpr int kTestEndpointPort = 47631;

inline std::unique_ptr<shell::testing::TestServer> serve_test_endpoint(const shell::testing::TestAuthority& tls) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (true) {
    try {
      return std::make_unique<shell::testing::TestServer>(&tls, kTestEndpointPort);
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() > until) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
}

}  // namespace corvel::e2e
