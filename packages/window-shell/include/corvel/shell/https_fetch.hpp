#pragma once

// One HTTPS GET through libsoup 3, for the updater. Blocking: call it from a worker thread.
// The peer's certificate and host name are checked against the system's store (plus, in
// test builds only, one extra authority); redirects are followed only to HTTPS addresses;
// the body is capped and the whole request has a deadline.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace corvel::shell::update {

struct FetchOptions {
  std::size_t max_bytes = 1 << 20;
  std::chrono::milliseconds timeout{30'000};
  int max_redirects = 5;
  // A PEM file of one more certificate authority; empty in release builds.
  std::string extra_ca_file;
};

std::expected<std::string, std::string> https_get(const std::string& url, const FetchOptions& opts);

}  // namespace corvel::shell::update
