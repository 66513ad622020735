// The ports panel in the real application: real listeners of the test's own making found by
// the real lsof and ps, and stopped after the native message box's confirmation (answered
// from the scripted answers, which also hold the box to its two buttons).

#include "support/drive.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace corvel::e2e {
namespace {

// A "developer server": `sleep` started under a developer tool's name, holding a socket that
// listens on 127.0.0.1 at a port the system chose.
struct Listener {
  Child child;
  int port = 0;
};

Listener start_listener(Harness& h, const std::string& name) {
  fs::path bin = h.root() / "servers";
  fs::create_directories(bin);
  fs::path link = bin / name;
  if (!fs::exists(link)) fs::create_symlink(fs::path("/bin/sleep"), link);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("listen failed");
  }
  Listener l{Child({link.string(), "600"}, h.env(), fd), ntohs(addr.sin_port)};
  close(fd);
  // Listed by its name only once it has left our image for its own.
  std::string comm_file = "/proc/" + std::to_string(l.child.pid()) + "/comm";
  if (!wait_for([&] { return read_text(comm_file) == name + "\n"; })) throw std::runtime_error(name + " did not start");
  return l;
}

std::string row_of(int port) {
  return "[...document.querySelectorAll('[data-testid=dev-port]')].find(r => "
         "r.querySelector('.corvel-port-badge')?.textContent === ':" +
         std::to_string(port) + "')";
}

// Presses a row's Kill button. The native box's answer comes from the scripted answers, one
// per press, in order.
void press_kill(Harness& h, int port) {
  h.execute("const row = " + row_of(port) + "; setTimeout(() => row.querySelector('.corvel-port-kill').click(), 0);");
}

void ports_road(Harness& h) {
  h.start_app();
  const std::string toggle = "document.querySelector('[data-toolbar-key=\"dev-ports\"]')";
  ASSERT_TRUE(h.wait_for_page(toggle));
  h.execute(toggle + ".click();");
  // The machine's own servers (other tests' among them) may be listed beside the test's: the
  // first listing is either the empty state or rows, and only the test's rows are looked at.
  ASSERT_TRUE(h.wait_for_page(
      "document.querySelector('.corvel-ports')?.textContent.includes('No developer servers detected.') || "
      "!!document.querySelector('[data-testid=dev-port]')",
      std::chrono::seconds(30)))
      << h.execute("return document.querySelector('.corvel-ports')?.textContent;").dump();
  shot(h, "ports-first-listing");

  Listener vite = start_listener(h, "vite");
  Listener node = start_listener(h, "node");
  Listener py = start_listener(h, "python3");
  // More than the panel shows at once: its list scrolls.
  std::vector<Listener> more;
  for (const char* name : {"next", "deno", "bun", "rails", "uvicorn", "flask", "ruby", "php"})
    more.push_back(start_listener(h, name));
  h.execute("document.querySelector('[aria-label=\"Refresh dev ports\"]').click();");
  for (const auto& l : more) ASSERT_TRUE(h.wait_for_page(row_of(l.port), std::chrono::seconds(30))) << l.port;
  for (int port : {vite.port, node.port, py.port})
    ASSERT_TRUE(h.wait_for_page(row_of(port), std::chrono::seconds(30))) << port;
  json row =
      h.execute("const r = " + row_of(node.port) +
                "; return {name: r.querySelector('.corvel-port-name').textContent, addr: "
                "r.querySelector('.corvel-port-addr').textContent, chip: "
                "r.querySelector('.corvel-port-chip').textContent, kill: r.querySelector('.corvel-port-kill').title};");
  const std::string pid = std::to_string(node.child.pid());
  EXPECT_EQ(row, json({{"name", "node"},
                       {"addr", "127.0.0.1:" + std::to_string(node.port)},
                       {"chip", "pid " + pid},
                       {"kill", "Kill pid " + pid}}));
  shot(h, "ports-listed");

  // Cancelled: nothing is stopped. The kill confirmed next, of another row, is answered after
  // this one, so once that process has gone this box has certainly been answered.
  h.answer_dialog({{"message", "Cancel"}});
  press_kill(h, node.port);
  h.answer_dialog({{"message", "Kill"}});
  press_kill(h, more[0].port);
  EXPECT_TRUE(wait_for([&] { return process_gone(more[0].child.pid()); }, std::chrono::seconds(20)));
  EXPECT_FALSE(process_gone(node.child.pid()));

  // Confirmed: the process ends by SIGTERM and its row goes; the others stay.
  h.answer_dialog({{"message", "Kill"}});
  press_kill(h, node.port);
  EXPECT_TRUE(wait_for([&] { return process_gone(node.child.pid()); }, std::chrono::seconds(20)));
  EXPECT_TRUE(h.wait_for_page("!" + row_of(node.port) + " && !!" + row_of(vite.port)));

  // A row whose process has gone since the listing: the native refusal shows in the panel.
  const pid_t py_pid = py.child.pid();
  py.child.stop();
  ASSERT_TRUE(process_gone(py_pid) || wait_for([&] { return process_gone(py_pid); }));
  h.answer_dialog({{"message", "Kill"}});
  press_kill(h, py.port);
  EXPECT_TRUE(
      h.wait_for_page("document.querySelector('.corvel-ports [role=alert]')?.textContent === 'process is not a "
                      "detected developer port'"))
      << h.execute("return document.querySelector('.corvel-ports').textContent;").dump();
  shot(h, "ports-error");
  EXPECT_FALSE(process_gone(vite.child.pid()));

  // Escape closes the panel.
  h.xdotool({"key", "Escape"});
  EXPECT_TRUE(h.wait_for_page("!document.querySelector('.corvel-ports')"));

  // In the light appearance, after a reload: the remaining listener is listed again.
  h.execute("window.__old = true; localStorage.setItem('corvel:theme', 'light'); location.reload();");
  ASSERT_TRUE(h.wait_for_page("!window.__old && document.documentElement.dataset.ready === '1' && !!" + toggle));
  h.execute(toggle + ".click();");
  EXPECT_TRUE(h.wait_for_page(row_of(vite.port), std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // for the picture only
  shot(h, "ports-light");
}

TEST(PortsE2E, AListenerIsListedAndStoppedAfterTheConfirmation) {
  Harness h;
  drive(h, ports_road);
}

}  // namespace
}  // namespace corvel::e2e
