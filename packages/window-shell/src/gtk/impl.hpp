#pragma once

// The GTK backend's private state. Everything here belongs to the main thread except what
// is marked: the page events (thread-safe on their own) and the managed state.

#include <corvel/shell/app.hpp>
#include <corvel/shell/menu.hpp>
#include <corvel/shell/page_events.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

namespace corvel::shell {

struct WindowState {
  int width = 0, height = 0, x = 0, y = 0;
  bool has_position = false;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accel = nullptr;
  // The menu's own items' keys, matched by the window itself (menu_gtk.cpp).
  std::vector<std::pair<KeyChord, std::string>> menu_keys;
  gulong menu_key_handler = 0;
  // Menu keys handed to the page in their turn, by the key press they came in as: the one the
  // web view hands back (the page left it alone) is acted on (menu_gtk.cpp).
  struct PassedKey {
    guint32 time;
    guint16 keycode;
    guint keyval;
    guint state;
  };
  std::deque<PassedKey> menu_keys_passed;
  WindowState state;  // the window-state plugin's record, kept current while it lives
  guint save_timer = 0;
  std::uint64_t page = 0;  // documents committed so far (see CommandCall::page)
};

struct App::Impl {
  App* self = nullptr;
  std::shared_ptr<const Context> ctx;
  std::vector<PluginSpec> plugins;
  CommandHandler app_handler;
  AppSetupFn setup;
  MenuEventFn menu_handler;
  std::vector<PageLoadFn> page_listeners;
  ShellOptions options;
  ManagedState managed;

  std::filesystem::path data_dir, config_dir, cache_dir, resource_dir;
  std::string token;  // the bridge token of this process

  WebKitWebContext* web_context = nullptr;
  WebKitWebsiteDataManager* data_manager = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::optional<MenuBar> menu;
  bool setup_done = false;
  bool trace = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // Window-state plugin settings (registered by name "window-state").
  bool window_state_enabled = false;
  std::string window_state_file = ".window-state.json";
  unsigned window_state_flags = 63;

  // Every window's page events, by window label; made on the main thread, which is thus
  // the one that never waits for room.
  PageEvents events{[this](const std::string& label) { wake_page(label); }};

  // instance.cpp: the first start serves; a later one hands over to it, or is refused when
  // it cannot reach it but shares its data folder.
  enum class InstanceRole { First, HandedOver, Refused };
  InstanceRole role = InstanceRole::First;
  GtkApplication* instance_app = nullptr;
  int instance_lock = -1;
  InstanceRole claim_instance();

  // windows.cpp
  Window* find_window(std::string_view label);
  void create_windows();
  void destroy_window(Window* w);
  void close_requested(Window* w);

  // bridge.cpp
  void install_bridge(Window* w);
  void handle_call(Window* w, std::string_view name, Json args, Reply reply);
  bool is_app_uri(const char* uri) const;

  // events.cpp
  void wake_page(const std::string& label);
  void flush(Window* w);

  // scheme.cpp
  void register_scheme();

  // drag.cpp
  void install_file_drops(Window* w);

  // window_state.cpp
  std::filesystem::path window_state_path() const;
  void restore_window_state(Window* w);
  void track_window_state(Window* w);
  void save_window_state();

  // menu_gtk.cpp
  std::expected<void, std::string> install_menu(Window* w, const MenuBar& bar);
};

// Runs `fn` on the main loop; safe from any thread (main_loop.cpp).
void post_to_main(std::function<void()> fn);

std::string json_quote(std::string_view s);

}  // namespace corvel::shell
