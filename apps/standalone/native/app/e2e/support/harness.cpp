/*
 * Runs the application in a world of its own: a temporary folder for its home, data and settings,
 * a private X server, and a WebKitWebDriver that launches it. The harness starts the display
 * first, then the driver, and each start of the application opens a driver session whose id goes
 * into every later command. Commands travel as JSON over a small loopback HTTP client, and nearly
 * everything that takes time is awaited by polling a condition up to a limit. The helpers at the
 * end build on this to seed a workspace in the database and to drive dialogs, drags and
 * screenshots.
 */
#include "harness.hpp"

#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace corvel::e2e {
namespace {

// The pointers borrow the strings' own buffers, so the vector must stay alive and unchanged until
// exec. The closing null is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
// socket is closed again so that the driver can bind the number itself.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Kills each process that mentions the folder in its command line or environment. The environment
// matters because a daemon inherits HOME and the other paths from env() even when its arguments
// don't name them.
void end_processes_under(const fs::path& root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    std::string cmdline = read_text(e.path() / "cmdline");
    std::string environ_text = read_text(e.path() / "environ");
    if (cmdline.find(root.string()) != std::string::npos || environ_text.find(root.string()) != std::string::npos)
      kill(pid, SIGKILL);
  }
}

}  // namespace

// A missing file reads as an empty string, so callers can poll for a file that has yet to appear,
// but can't tell it from an empty one.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  // A /proc file of a process that ends during the read fails with ESRCH; what was read so
  // far (usually nothing) is the answer.
  try {
    if (in) ss << in.rdbuf();
  } catch (const std::exception&) {
  }
  return ss.str();
}

// Starts a program with exactly the given environment; nothing of the test's own is added. The
// argument and environment arrays are built before the fork, so the child only has to use them.
// The program itself is looked up on the test's PATH, not on the one in env_in.
Child::Child(const std::vector<std::string>& argv_in, const std::map<std::string, std::string>& env_in, int keep_fd,
             const fs::path& log) {
  std::string log_path = log.string();
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env;
  for (const auto& [k, v] : env_in) env.push_back(k + "=" + v);
  auto a = c_strings(argv);
  auto e = c_strings(env);
  pid_ = fork();
  if (pid_ == 0) {
    // The child leads its own process group, so that stop() can signal its descendants too. Parent
    // and child both make this call: whichever runs first, the group exists before either goes on.
    setpgid(0, 0);
    // A signal mask survives fork and exec. Without this, a SIGTERM blocked in the test would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Clears close-on-exec, so the descriptor stays open in the program under the same number.
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    if (!log_path.empty()) {
      int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, 1);
      dup2(out, 2);
    } else if (!std::getenv("CORVEL_E2E_VERBOSE")) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvpe(a[0], a.data(), e.data());
    // Reached only if exec failed. _exit skips the exit handlers and buffered output copied from
    // the test process, and wait() then reports 127.
    _exit(127);
  }
  if (pid_ > 0) setpgid(pid_, pid_);
}

// Ends the process held so far before taking over the other one. The source is left with -1, which
// makes its own stop() do nothing.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

// Blocks until the child ends and returns its exit code, or -1 if there was no child or a signal
// ended it. Whatever remains in its group is killed afterwards.
int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  kill(-pid_, SIGKILL);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks the group to end with SIGTERM, reaps the child for up to five seconds, then forces it.
// Setting the pid to -1 makes a second call harmless.
void Child::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  bool gone = wait_for([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5));
  if (!gone) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  kill(-pid_, SIGKILL);  // anything the child left behind in its group
  pid_ = -1;
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
// The limit doesn't interrupt a condition that is itself slow.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends one request on its own connection. No value means that the connection or the sending
// failed, or that no complete header came back; an HTTP error status is still a reply.
std::optional<HttpReply> http(int port, const std::string& method, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // The length is sent even for an empty body, as with DELETE, so the server doesn't wait for
  // more.
  if (method != "GET")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test.
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return std::nullopt;
    }
    off += static_cast<std::size_t>(n);
  }
  std::string resp;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The 60 seconds apply to each wait for data, not to the whole reply.
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
    auto head_end = resp.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = resp.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) {
        // The header name with its colon and space is 16 characters long. With the blank line
        // found at 100 and a length of 20, the reply is complete at 100 + 4 + 20 = 124 bytes.
        // Without this header, reading goes on until the server closes.
        std::size_t len = std::stoul(resp.substr(cl + 16));
        if (resp.size() >= head_end + 4 + len) break;
      }
    }
  }
  close(fd);
  auto head_end = resp.find("\r\n\r\n");
  if (resp.size() < 12 || head_end == std::string::npos) return std::nullopt;
  HttpReply r;
  // In "HTTP/1.1 200" the status starts at offset 9 and ends at 12, the minimum size checked
  // above.
  r.status = std::atoi(resp.substr(9, 3).c_str());
  r.body = resp.substr(head_end + 4);
  return r;
}

// Prepares folders, display and driver but leaves the application to start_app(), so a test can
// first put files in place. The order counts: env() needs the folder and the display number.
Harness::Harness(bool scripted_dialogs, std::map<std::string, std::string> extra_env, Compositing compositing)
    : scripted_dialogs_(scripted_dialogs), extra_env_(std::move(extra_env)) {
  const char* wanted = std::getenv("CORVEL_E2E_COMPOSITING");
  // On wins outright; FromEnvironment turns compositing on only when the variable is exactly "1".
  compositing_ = compositing == Compositing::On ||
                 (compositing == Compositing::FromEnvironment && wanted && std::string_view(wanted) == "1");
  char tmpl[] = "/tmp/corvel-e2e-XXXXXX";
  root_ = mkdtemp(tmpl);
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "stubs");
  fs::create_directories(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all);
  {
    // The stub logs its arguments instead of opening a browser, and tests read that log. The inner
    // block closes the file before it is made executable and can be run.
    std::ofstream stub(root_ / "stubs" / "xdg-open");
    stub << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << xdg_open_log().string() << "'\n";
  }
  fs::permissions(root_ / "stubs" / "xdg-open", fs::perms::owner_all);

  // Xvfb reports the display it took on the descriptor given with -displayfd.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  xvfb_ = Child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}, fds[1]);
  // With the test's copy of the write end closed, an Xvfb that dies early shows up as end of file
  // rather than as a 20-second wait.
  close(fds[1]);
  std::string number;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;

  port_ = free_port();
  driver_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port_)}, env(), -1, app_log());
  if (!wait_for([&] {
        auto r = http(port_, "GET", "/status");
        return r && r->status == 200;
      }))
    throw std::runtime_error("WebKitWebDriver did not start");
}

// The application goes first, while the driver can still end its session, and the display last,
// since the others use it. The folder is removed only after stray processes that might write there
// are gone.
Harness::~Harness() {
  stop_app();
  driver_.stop();
  xvfb_.stop();
  // Whatever the application started on its own (the session daemon leaves its process group)
  // is found by the temporary folder in its command line or environment.
  end_processes_under(root_);
  std::error_code ec;
  if (!std::getenv("CORVEL_E2E_KEEP")) fs::remove_all(root_, ec);
}

// Built from nothing, so the desktop settings of the person running the tests don't leak in. The
// stubs folder leads PATH, which makes its xdg-open the one found.
std::map<std::string, std::string> Harness::env() const {
  std::string path = (root_ / "stubs").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::map<std::string, std::string> e = {{"HOME", (root_ / "home").string()},
                                          {"XDG_DATA_HOME", (root_ / "data").string()},
                                          {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                          {"XDG_CACHE_HOME", (root_ / "cache").string()},
                                          {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                          {"CORVELD_SOCKET", (root_ / "run" / "corveld.sock").string()},
                                          {"DISPLAY", display_},
                                          {"PATH", path},
                                          {"USER", "corvel-e2e"},
                                          {"NO_AT_BRIDGE", "1"},
                                          {"GDK_BACKEND", "x11"},
                                          {"LIBGL_ALWAYS_SOFTWARE", "1"}};
  if (!compositing_) e["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  if (scripted_dialogs_) e["CORVEL_DIALOG_ANSWERS"] = dialog_answers().string();
  for (const char* pass : {"CORVEL_SHELL_TRACE", "CORVEL_E2E_VERBOSE"})
    if (const char* v = std::getenv(pass)) e[pass] = v;
  // Applied last, so a test's own values replace the defaults above.
  for (const auto& [k, v] : extra_env_) e[k] = v;
  return e;
}

// Ends a running application first, so calling this again is a restart on the same folders with
// the saved data kept. Throws unless the page reports itself ready.
void Harness::start_app() {
  stop_app();
  // CORVEL_E2E_APP swaps in a wrapper (a debugger, a tracer) for the program under test.
  const char* app = std::getenv("CORVEL_E2E_APP") ? std::getenv("CORVEL_E2E_APP") : CORVEL_STANDALONE_BIN;
  json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", app}, {"args", json::array({"--automation"})}}}}}}}};
  auto r = http(port_, "POST", "/session", caps.dump());
  if (!r || r->status != 200)
    throw std::runtime_error("new session failed: " + (r ? r->body : std::string("no reply")));
  // Stored before the wait below, because the page is queried through this session.
  session_ = json::parse(r->body)["value"]["sessionId"];
  if (!wait_for_page("document.documentElement.dataset.ready === '1'"))
    throw std::runtime_error("the page did not become ready");
}

// Does nothing without a session. The pid is looked up before the session is deleted, since an
// ended process can no longer be found.
void Harness::stop_app() {
  if (session_.empty()) return;
  auto pid = app_pid();
  http(port_, "DELETE", "/session/" + session_);
  session_.clear();
  if (pid) wait_for([&] { return kill(*pid, 0) != 0; }, std::chrono::seconds(10));
}

std::optional<pid_t> Harness::app_pid() const {
  // The application is the driver's child.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = read_text(e.path() / "stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    // The name in parentheses may itself hold spaces or parentheses, so parsing starts after the
    // last one: "4242 (corvel-standalo) S 4200" leaves "S 4200", the state and the parent's pid.
    std::istringstream rest(stat.substr(close_paren + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    // The kernel cuts process names to 15 characters, which is why the name compared here ends
    // early.
    if (ppid == driver_.pid() && read_text(e.path() / "comm").starts_with("corvel-standalo")) return std::stoi(name);
  }
  return std::nullopt;
}

// Returns the "value" member of the reply, or null if there is none. A missing reply or any status
// but 200 throws, with the driver's own text for the latter; parsing without exceptions lets that
// text through even when it isn't JSON.
json Harness::command(const std::string& method, const std::string& path, const json& body) {
  auto r = http(port_, method, "/session/" + session_ + path, method == "GET" ? std::string() : body.dump());
  if (!r) throw std::runtime_error("no reply from WebKitWebDriver for " + path);
  json j = json::parse(r->body, nullptr, false);
  if (r->status != 200) throw std::runtime_error("WebDriver " + path + " failed: " + r->body);
  return j.is_object() && j.contains("value") ? j["value"] : json();
}

json Harness::execute(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

// The driver appends a callback after the given arguments and answers with whatever the script
// passes to it. Without arguments it is arguments[0].
json Harness::execute_async(const std::string& script, const json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

bool Harness::wait_for_page(const std::string& expr, std::chrono::milliseconds limit) {
  return wait_for(
      [&] {
        // A script can fail while the page is loading or being replaced, so an exception counts as
        // "not yet".
        try {
          return execute("return !!(" + expr + ");") == true;
        } catch (const std::exception&) {
          return false;
        }
      },
      limit);
}

// Calls a command through the page's bridge. A refusal by the application comes back as {err:
// text}, a success as {ok: value}; only trouble with the driver throws.
json invoke(Harness& h, const std::string& cmd, const json& args) {
  return h.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__CORVEL__.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: String(e)}));",
      json::array({cmd, args}));
}

// A zombie counts as gone: it has ended and merely waits for its parent to collect it. In "4242
// (corvel-standalo) Z 4200" the parenthesis is at 21 and the state at 23.
bool process_gone(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// Adds one answer as one line, which works because dump() without an indent writes no line breaks.
// The application is told of the file only when the harness was made with scripted dialogs.
void Harness::answer_dialog(const json& answer) {
  std::ofstream(dialog_answers(), std::ios::app) << answer.dump() << "\n";
}

json Harness::window_rect() {
  return command("GET", "/window/rect");
}

int Harness::xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child(argv, env()).wait();
}

bool Harness::screenshot(const fs::path& png) {
  return Child({"import", "-window", "root", png.string()}, env()).wait() == 0;
}

// A state with one workspace, both open and current, and no tabs. The same id links the three
// entries. Arrays and objects are named explicitly because bare braces would leave the JSON
// library to guess the type.
json workspace_snapshot(const std::string& id, const fs::path& folder) {
  json ws = {{"id", id}, {"path", folder.string()}, {"name", folder.filename().string()}, {"last_opened_at", 1}};
  return {{"version", 1},
          {"savedAt", 4102444800000},
          {"tabs", json::array()},
          {"activeIdsByWorkspace", json::object()},
          {"paneMetaByPaneId", json::object()},
          {"workspaces", json::array({ws})},
          {"openIds", json::array({id})},
          {"currentId", id}};
}

// Writes straight into the application's database, so the application must have run once to create
// the table and should be stopped meanwhile. Both keys receive the same text.
void store_snapshot(Harness& h, const json& snapshot) {
  sqlite3* db = nullptr;
  auto fail = [&](const std::string& what) {
    // The message is copied before closing, because SQLite's error text belongs to the connection.
    std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : "no database");
    sqlite3_close(db);
    throw std::runtime_error(msg);
  };
  if (sqlite3_open((h.data_dir() / "corvel.db").c_str(), &db) != SQLITE_OK) fail("open");
  std::string text = snapshot.dump();
  for (const char* key : {"corvel:app-snapshot:v1", "corvel:app-light-snapshot:v1"}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO app_state (key, value, updated_at) VALUES (?1, ?2, ?3)", -1, &st,
                           nullptr) != SQLITE_OK)
      fail("prepare");
    sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, snapshot["savedAt"].get<std::int64_t>());
    int rc = sqlite3_step(st);
    // Finalized before the result is judged, since a connection with an open statement can't be
    // closed by sqlite3_close.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) fail("insert");
  }
  sqlite3_close(db);
}

// An expression without a return or semicolon, so callers can append to it, as in the prompt check
// below.
const char* const kScreenText =
    "Array.from(document.querySelectorAll('.xterm-rows > div'), r => r.textContent).join('\\n')";

// Needs a harness with scripted dialogs. The answer is queued before the dialog is asked for, so
// it is there when the application looks.
std::string open_confirmed_workspace(Harness& h, const fs::path& folder) {
  auto need = [](bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
  };
  h.start_app();
  h.answer_dialog({{"open", folder.string()}});
  json picked = invoke(h, "plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", false}}}});
  need(picked.value("ok", json()) == folder.string(), "the folder pick answered " + picked.dump());
  return adopt_confirmed_folder(h, folder);
}

// Adds the folder as a workspace, then restarts the application on a stored snapshot that has it
// open. Expects the application to be running and returns the workspace's id.
std::string adopt_confirmed_folder(Harness& h, const fs::path& folder) {
  auto need = [](bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
  };
  json row =
      invoke(h, "db_workspace_upsert_from_dialog", {{"path", folder.string()}, {"name", folder.filename().string()}});
  need(row.contains("ok"), "the workspace was not added: " + row.dump());
  std::string id = row["ok"]["id"];
  auto pid = h.app_pid();
  h.stop_app();
  // The database is written only after the process has ended, so a last save can't overwrite the
  // snapshot.
  need(wait_for([&] { return !pid || process_gone(*pid); }), "the application did not end");
  store_snapshot(h, workspace_snapshot(id, folder));
  h.start_app();
  need(h.wait_for_page("!!document.querySelector('[data-pane-id] .xterm-rows')", std::chrono::seconds(30)),
       "no terminal pane: " + h.execute("return document.body.innerText;").dump());
  // The pane's rows exist before the shell has printed anything, so text on the screen is awaited
  // separately.
  need(h.wait_for_page(std::string(kScreenText) + ".trim().length > 0", std::chrono::seconds(30)),
       "the shell drew no prompt");
  return id;
}

std::string file_uri(const fs::path& p) {
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_')
      out += static_cast<char>(c);
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Presses at a fixed point on the right and approaches in steps, so the drag is seen as motion.
// Steps not right of the target are skipped: for x = 900 the pointer passes 1440, 1420, 1300 and
// 1000. The button stays down, and releasing it is up to the caller.
void drag_in(Harness& h, int x, int y) {
  h.xdotool({"mousemove", "1450", "160"});
  h.xdotool({"mousedown", "1"});
  for (int step : {1440, 1420, 1300, 1000, 800})
    if (step > x) h.xdotool({"mousemove", std::to_string(step), std::to_string(y)});
  h.xdotool({"mousemove", std::to_string(x), std::to_string(y)});
}

// A resting pointer sends no motion events, so it is moved one pixel and back until the page shows
// the expected state. After 50 rounds a last wait without motion decides.
bool nudge_until(Harness& h, int x, int y, const std::string& seen) {
  for (int i = 0; i < 50; ++i) {
    if (h.execute("return !!(" + seen + ");").get<bool>()) return true;
    h.xdotool({"mousemove", std::to_string(x + 1), std::to_string(y)});
    h.xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return h.wait_for_page(seen);
}

void shot(Harness& h, const std::string& name) {
  if (const char* dir = std::getenv("CORVEL_E2E_SHOTS")) h.screenshot(fs::path(dir) / (name + ".png"));
}

}  // namespace corvel::e2e
