#pragma once

// A stand-in for the session daemon on a temporary socket: it accepts one connection,
// reads the client's first frame, runs the case's script on the connection and then holds
// it open until the client closes.

#include <corvel/protocol/frame.hpp>
#include <corvel/protocol/socket.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace corvel::app::fixture {

class StubDaemon {
 public:
  StubDaemon(std::string path, std::function<void(int)> script);
  ~StubDaemon();
  StubDaemon(const StubDaemon&) = delete;

  // The first frame the client sent; waits until the client has closed.
  const std::optional<protocol::ClientFrame>& first_frame();

 private:
  protocol::UniqueFd listener_;
  std::optional<protocol::ClientFrame> first_;
  std::thread thread_;
};

protocol::ServerFrame event_frame();
protocol::ServerFrame hello_reply(std::uint64_t id = 1, std::uint32_t pid = 4242);
void send_raw(int fd, std::string_view bytes);

}  // namespace corvel::app::fixture
