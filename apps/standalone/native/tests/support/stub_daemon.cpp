/*
 * Plays the server side of one connection on a thread of its own. The socket is already listening
 * when the constructor returns, so a client can connect at once. The thread stores the first
 * frame, and readers join it before looking, which is why no lock is needed. That join, also done
 * on destruction, blocks until a client has connected and hung up.
 */
#include "support/stub_daemon.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>

namespace corvel::app::fixture {

StubDaemon::StubDaemon(std::string path, std::function<void(int)> script) {
  auto l = protocol::listen_unix(path);
  if (!l) throw std::runtime_error(l.error().text);
  listener_ = std::move(*l);
  thread_ = std::thread([this, script = std::move(script)] {
    auto conn = protocol::accept_unix(listener_.get());
    if (!conn) return;
    auto first = protocol::read_client_frame(conn->get());
    // A failed read and an absent frame both leave first_ empty; the script runs in either case.
    if (first && *first) first_ = **first;
    script(conn->get());
    char c;
    while (::read(conn->get(), &c, 1) > 0) {
    }
  });
}

StubDaemon::~StubDaemon() {
  if (thread_.joinable()) thread_.join();
}

const std::optional<protocol::ClientFrame>& StubDaemon::first_frame() {
  if (thread_.joinable()) thread_.join();
  return first_;
}

protocol::ServerFrame event_frame() {
  return protocol::server::Event{protocol::DaemonEvent{core::SessionId::new_v4(), R"({"type":"bell"})"}};
}

protocol::ServerFrame hello_reply(std::uint64_t id, std::uint32_t pid) {
  return protocol::server::Reply{id, protocol::reply::Hello{3, pid}};
}

void send_raw(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

}  // namespace corvel::app::fixture
