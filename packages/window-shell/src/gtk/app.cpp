/*
 * Implements the App object as a thin layer over Impl: events go to the page queues, scripts to
 * the web view, and the rest reads or sets shared state. run creates the windows, calls the setup
 * hook and then stays in the GTK loop. The destructor takes things down in a fixed order, because
 * plugin threads may still be using the event queues.
 */
#include "impl.hpp"

#include "../glib/handles.hpp"

#include <iostream>

namespace corvel::shell {
namespace fs = std::filesystem;

// _Exit runs no destructors or atexit handlers, so nothing is torn down while other threads may be
// running.
void panic(std::string_view message) {
  std::cerr << message << std::endl;
  std::_Exit(kPanicExitStatus);
}

std::string json_quote(std::string_view s) {
  return json_text(Json(std::string(s)));
}

// ---------------------------------------------------------------------------------------
// App

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() {
  // Frees producers blocked in wait_for_room first; otherwise clearing the plugin state could wait
  // forever on a thread stuck there.
  impl_->events.close();
  // Plugin state (and the threads it owns) goes first, while everything it may still call
  // into is alive.
  impl_->managed.clear();
  // GLib's main context keeps a timer independently of the window, so a pending one has to be
  // removed by hand.
  for (auto& [label, w] : impl_->windows)
    if (w->save_timer) g_source_remove(w->save_timer);
}

const Context& App::context() const {
  return *impl_->ctx;
}
bool App::has_window(std::string_view label) const {
  return impl_->windows.contains(label);
}
fs::path App::resource_dir() const {
  return impl_->resource_dir;
}
fs::path App::data_dir() const {
  return impl_->data_dir;
}
std::string App::identifier() const {
  return impl_->ctx->identifier;
}
ManagedState& App::state() {
  return impl_->managed;
}
// Gives a null Json when the plugin has no settings.
Json App::plugin_config(std::string_view name) const {
  auto it = impl_->ctx->plugin_settings.find(std::string(name));
  return it == impl_->ctx->plugin_settings.end() ? Json() : *it;
}
std::string App::app_version() const {
  return impl_->ctx->version;
}
// Replaces the previous handler, whereas on_page_loaded adds to a list.
void App::on_menu_event(MenuEventFn fn) {
  impl_->menu_handler = std::move(fn);
}
void App::on_page_loaded(PageLoadFn fn) {
  impl_->page_listeners.push_back(std::move(fn));
}
const ShellOptions& App::options() const {
  return impl_->options;
}
App::Impl& impl_of(App& app) {
  return *app.impl_;
}

std::expected<void, std::string> App::emit(std::string_view event, Json payload) {
  return impl_->events.emit({}, event, json_text(payload));
}
std::expected<void, std::string> App::emit_to(std::string_view window, std::string_view event, Json payload) {
  // The event queues read an empty target as every page, so an empty label passed on would become
  // a broadcast.
  if (window.empty()) return std::unexpected(std::string("emit_to needs a window label"));
  return impl_->events.emit(window, event, json_text(payload));
}
std::expected<void, std::string> App::emit_bytes(std::string_view event, std::string_view head,
                                                 std::span<const std::uint8_t> bytes, std::string_view tail,
                                                 std::string_view skip_tail) {
  return impl_->events.emit_bytes(event, head, bytes, tail, skip_tail);
}
// The payload is pasted into the page's script without being parsed, so the caller must pass valid
// JSON text; emit serialises its own.
std::expected<void, std::string> App::emit_json_text(std::string_view event, std::string payload,
                                                     std::string_view replaces) {
  return impl_->events.emit({}, event, std::move(payload), replaces);
}
bool App::has_room() const {
  return impl_->events.has_room();
}
void App::wait_for_room() {
  impl_->events.wait_for_room();
}

// Success means only that the window exists. No callback is given, so the script's result and any
// exception it throws are not reported.
std::expected<void, std::string> App::eval(std::string_view label, std::string script) {
  Window* w = impl_->find_window(label);
  if (!w) return std::unexpected("no window labelled " + std::string(label));
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

void App::activate_menu_item(std::string_view id) {
  if (impl_->trace) std::cerr << "[corvel-shell] menu item " << id << std::endl;
  if (impl_->menu_handler) impl_->menu_handler(*this, id);
}

std::expected<void, std::string> App::set_menu(const MenuBar& bar) {
  for (auto& [label, w] : impl_->windows)
    if (auto r = impl_->install_menu(w.get(), bar); !r) return r;
  // Remembered only after every window has accepted the bar.
  impl_->menu = bar;
  return {};
}

namespace {

// Hands the automation session an existing view instead of making one: the window labelled main,
// else the first in the map, else null.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  Window* w = impl->find_window("main");
  if (!w && !impl->windows.empty()) w = impl->windows.begin()->second.get();
  return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  GHandle<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), impl->ctx->product_name.c_str());
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

}  // namespace

int App::run() {
  // Both early exits come before any window is made: 0 when the role is HandedOver, 1 when it is
  // Refused.
  if (impl_->role == Impl::InstanceRole::HandedOver) return 0;
  if (impl_->role == Impl::InstanceRole::Refused) return 1;
  if (impl_->options.automation) {
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(impl_->web_context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
  // Windows and the setup hook run to completion before the loop dispatches anything, so no
  // command call can arrive before setup; made here rather than on the loop's first turn,
  // the page's load (and its web process) starts without waiting for that turn.
  impl_->create_windows();
  if (impl_->setup) {
    // A failed setup is logged but does not end the run; the windows already made stay and the
    // loop still starts.
    if (auto r = impl_->setup(*this); !r) std::cerr << "[corvel-shell] setup failed: " << r.error() << std::endl;
  }
  impl_->setup_done = true;
  // gtk_main blocks until something quits it, so with no window left after setup it is not
  // entered.
  if (impl_->windows.empty()) return 0;
  gtk_main();
  return 0;
}

}  // namespace corvel::shell
