#pragma once

// A real HTTP(S) server on 127.0.0.1 for the updater's tests (libsoup's server on a thread of
// its own), and the throwaway certificate authorities it presents, made with openssl.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvel::shell::testing {

// A certificate authority and a server certificate it issued for 127.0.0.1.
struct TestAuthority {
  std::filesystem::path ca_pem, server_pem, server_key;
  // Made in `dir` with openssl; throws with openssl's output on failure.
  static TestAuthority make(const std::filesystem::path& dir, const std::string& name);
  // A server certificate for 127.0.0.1 issued in `dir` by an authority that exists already.
  static TestAuthority issue(const std::filesystem::path& dir, const std::string& name,
                             const std::filesystem::path& ca_pem, const std::filesystem::path& ca_key);
};

struct Response {
  int status = 200;
  std::string body;
  std::string location;  // for redirects
};

class TestServer {
 public:
  // HTTPS with the authority's server certificate, or plain HTTP without one; on `port`, or
  // on one the system chooses.
  explicit TestServer(const TestAuthority* tls, int port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void route(const std::string& path, Response r);
  std::string url(const std::string& path) const;  // "https://127.0.0.1:<port><path>"

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::shell::testing
