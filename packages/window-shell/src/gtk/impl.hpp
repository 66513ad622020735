#pragma once

// The GTK backend's private state. Everything here belongs to the main thread except what
// is marked: the event queues (under `Impl::events_mu`) and the managed state.

#include <corvel/shell/app.hpp>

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

// One undelivered event: a payload serialised on the emitting thread, or a byte stream
// (head, bytes, tail) that later emissions may join until delivery and that is written out
// only when its batch leaves.
struct PendingEvent {
  std::string name;
  std::string text;
  bool stream = false;
  std::string head, tail;
  std::string bytes;
  std::string replaces;  // the key a later event of this name may replace this one by
  bool dead = false;     // replaced before delivery: skipped, its text already freed
  // What the event counts against the queue's byte limit: about its size in the script.
  std::size_t cost() const { return name.size() + (stream ? head.size() + tail.size() + bytes.size() * 4 / 3 + 32 : text.size()); }
};

struct EventQueue {
  std::deque<PendingEvent> items;
  std::unordered_map<std::string, PendingEvent*> newest;  // the newest undelivered item of each name
  // The undelivered event that a later one with the same name and key replaces.
  std::map<std::pair<std::string, std::string>, PendingEvent*> replaceable;
  std::size_t bytes = 0;
  std::size_t dropped = 0;
  bool flush_scheduled = false;
  bool flush_in_flight = false;
  // Listened event names with their listener count (the page's `listen` calls).
  std::unordered_map<std::string, int> listened;
};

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
  WindowState state;        // the window-state plugin's record, kept current while it lives
  guint save_timer = 0;
  EventQueue queue;         // guarded by Impl::events_mu
  std::uint64_t page = 0;   // documents committed so far (see CommandCall::page)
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

  std::filesystem::path data_dir, config_dir, resource_dir;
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

  mutable std::mutex events_mu;
  std::condition_variable room_cv;  // with events_mu: a queue went under the waiting limit
  bool closing = false;             // under events_mu: producers no longer wait
  std::thread::id main_thread = std::this_thread::get_id();

  // app.cpp
  Window* find_window(std::string_view label);
  void create_windows();
  void destroy_window(Window* w);
  void close_requested(Window* w);

  // bridge.cpp
  void install_bridge(Window* w);
  void handle_call(Window* w, std::string_view name, Json args, Reply reply);
  bool is_app_uri(const char* uri) const;

  // events.cpp
  std::expected<void, std::string> enqueue(std::string_view target, std::string_view event, std::string text,
                                           std::string_view replaces = {});
  std::expected<void, std::string> enqueue_bytes(std::string_view event, std::string_view head,
                                                 std::span<const std::uint8_t> bytes, std::string_view tail);
  void wait_for_room();
  void flush(Window* w);
  void listener_added(Window* w, const std::string& event);
  void listener_removed(Window* w, const std::string& event);

  // scheme.cpp
  void register_scheme();

  // window_state.cpp
  std::filesystem::path window_state_path() const;
  void restore_window_state(Window* w);
  void track_window_state(Window* w);
  void save_window_state();

  // menu_gtk.cpp
  std::expected<void, std::string> install_menu(Window* w, const MenuBar& bar);
};

// Runs `fn` on the main loop; safe from any thread.
void post_to_main(std::function<void()> fn);

std::string json_quote(std::string_view s);

}  // namespace corvel::shell
