#pragma once

// End-to-end harness: an Xvfb display, WebKitWebDriver and the real corvel-standalone
// started by it with --automation, all inside a temporary HOME / data / config folder and a
// PATH whose first entry holds stub programs (xdg-open records its arguments). Everything
// started here is ended when the harness goes away.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvel::e2e {

using nlohmann::json;
namespace fs = std::filesystem;

// A child process in its own process group; killed (the whole group) on destruction.
class Child {
 public:
  Child() = default;
  // `log`: file that receives the child's standard output and error (else /dev/null).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int keep_fd = -1,
        const fs::path& log = {});
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  // Waits for the child to end; its exit status, or -1 when it was killed by a signal.
  int wait();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Waits until `cond` holds, polling every 20 ms; false after `limit`.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20));

struct HttpReply {
  int status = 0;
  std::string body;
};
std::optional<HttpReply> http(int port, const std::string& method, const std::string& path,
                              const std::string& body = {});

// How the web view draws: `On` composites its layers through GL (llvmpipe under Xvfb), as the
// product does; `Off` sets WEBKIT_DISABLE_COMPOSITING_MODE=1 and paints without GL.
// `FromEnvironment`: on when CORVEL_E2E_COMPOSITING=1, off otherwise.
enum class Compositing { FromEnvironment, On, Off };

class Harness {
 public:
  // `scripted_dialogs` false: the application shows its real dialogs (no answers file).
  // `extra_env` is added to the environment of everything the harness starts.
  explicit Harness(bool scripted_dialogs = true, std::map<std::string, std::string> extra_env = {},
                   Compositing compositing = Compositing::FromEnvironment);
  ~Harness();

  // Starts (or restarts) the application through WebDriver with the current folders.
  void start_app();
  // Ends the WebDriver session; the application closes its window and exits.
  void stop_app();

  json command(const std::string& method, const std::string& path, const json& body = json::object());
  json execute(const std::string& script, const json& args = json::array());
  // `script` gets its completion callback as the last argument.
  json execute_async(const std::string& script, const json& args = json::array());
  // Evaluates `expr` in the page until it is truthy.
  bool wait_for_page(const std::string& expr, std::chrono::milliseconds limit = std::chrono::seconds(20));
  json window_rect();

  // `xdotool` with the harness's display.
  int xdotool(const std::vector<std::string>& args);
  // A screenshot of the whole display as PNG (ImageMagick `import`).
  bool screenshot(const fs::path& png);

  const fs::path& root() const { return root_; }
  fs::path config_dir() const { return root_ / "config" / "com.tarvo.osmira"; }
  fs::path data_dir() const { return root_ / "data" / "com.tarvo.osmira"; }
  fs::path xdg_open_log() const { return root_ / "xdg-open.log"; }
  // The scripted dialog answers the application reads under --automation (its environment
  // names this file from the start; it need not exist until a dialog opens).
  fs::path dialog_answers() const { return root_ / "dialog-answers.jsonl"; }
  // Appends the answer of the next dialog: {"open": "/folder"}, {"open": null},
  // {"message": "Remove"}.
  void answer_dialog(const json& answer);
  // Standard error of WebKitWebDriver and the application it starts.
  fs::path app_log() const { return root_ / "app.log"; }
  std::map<std::string, std::string> env() const;
  const std::string& display() const { return display_; }
  bool compositing() const { return compositing_; }
  std::optional<pid_t> app_pid() const;

 private:
  fs::path root_;
  bool scripted_dialogs_ = true;
  std::map<std::string, std::string> extra_env_;
  bool compositing_ = false;
  std::string display_;
  Child xvfb_;
  Child driver_;
  int port_ = 0;
  std::string session_;
};

std::string read_text(const fs::path& p);

// Calls a command through the page's bridge and answers {"ok": reply} or {"err": text}.
json invoke(Harness& h, const std::string& cmd, const json& args = json::object());

// The process has ended (or is a zombie waiting for its parent).
bool process_gone(pid_t pid);

// The page's snapshot naming one open workspace and no tab (so the page opens its first tab),
// later than any save the page makes in a test.
json workspace_snapshot(const std::string& id, const fs::path& folder);
// Stores a snapshot in the application's database while the application is down, so the
// next start restores it; throws when the database refuses it.
void store_snapshot(Harness& h, const json& snapshot);

// The page expression that reads the terminal panes' screen rows as lines of text.
extern const char* const kScreenText;

// Makes `folder` a workspace confirmed through the (scripted) folder picker, restarts the
// application into it and waits until its first tab's shell has drawn a prompt. Answers the
// workspace's id; throws when a step does not happen.
std::string open_confirmed_workspace(Harness& h, const fs::path& folder);
// What follows a confirmed pick of `folder`: adds it as a workspace, restarts the application
// into it and waits for the first shell's prompt; the workspace's id.
std::string adopt_confirmed_folder(Harness& h, const fs::path& folder);

// A local path as a file:// URI, every byte outside [A-Za-z0-9/._-] percent-encoded.
std::string file_uri(const fs::path& p);

// The drag source (CORVEL_DRAG_SOURCE_BIN) sits at (1350, 100): presses in it and moves past
// GTK's drag threshold into the application's window, ending at (x, y).
void drag_in(Harness& h, int x, int y);

// During a drag, a motion inside the window is not always reported at once after the drag
// enters: nudges the pointer one pixel and back to (x, y) until the page expression `seen`
// holds, ending every nudge where it began. False when it never held.
bool nudge_until(Harness& h, int x, int y, const std::string& seen);

// A screenshot for a person to look at, into the folder CORVEL_E2E_SHOTS names (if any).
void shot(Harness& h, const std::string& name);

}  // namespace corvel::e2e
