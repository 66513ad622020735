#include "impl.hpp"

#include "../glib/handles.hpp"

#include <corvel/base/paths.hpp>

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace corvel::shell {
namespace fs = std::filesystem;

void panic(std::string_view message) {
  std::cerr << message << std::endl;
  std::_Exit(kPanicExitStatus);
}

ShellOptions ShellOptions::from_process() {
  ShellOptions o;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (first) {
      first = false;
      continue;
    }
    if (arg == "--automation") o.automation = true;
  }
  return o;
}

namespace {

struct ContextJob {
  std::function<Context()> make;
  std::shared_ptr<const Context> result;
  bool panicked = false;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), std::string(kContextThreadName).c_str());
  try {
    job->result = std::make_shared<const Context>(job->make());
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

fs::path config_home(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config" / identifier;
}

std::string random_token() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) panic("corvel-shell: no randomness for the bridge token");
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace

std::shared_ptr<const Context> build_context_on_thread(std::function<Context()> make) {
  ContextJob job{std::move(make), nullptr, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  rc = pthread_join(thread, nullptr);
  if (rc != 0) panic(std::string("failed to join the context thread: ") + std::strerror(rc));
  if (job.panicked) {
    std::cerr << kContextPanicLine << std::endl;
    std::_Exit(kPanicExitStatus);
  }
  return job.result;
}

namespace {
// Work handed to the main loop, in order. One source drains everything posted before it
// runs, so a burst of replies from worker threads costs one wake-up of the loop, not one
// source each.
std::mutex g_posted_mu;
std::vector<std::function<void()>> g_posted;
bool g_drain_pending = false;

gboolean drain_posted(gpointer) {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lk(g_posted_mu);
    batch.swap(g_posted);
    g_drain_pending = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}
}  // namespace

void post_to_main(std::function<void()> fn) {
  bool schedule;
  {
    std::lock_guard lk(g_posted_mu);
    g_posted.push_back(std::move(fn));
    schedule = !std::exchange(g_drain_pending, true);
  }
  // An idle source always runs in the thread that runs the loop. (g_main_context_invoke
  // would run the work right here when this thread happens to acquire the context between
  // two turns of the loop: GTK and WebKit calls on a worker thread.)
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_posted, nullptr, nullptr);
}

std::string json_quote(std::string_view s) { return json_text(Json(std::string(s))); }

// ---------------------------------------------------------------------------------------
// Builder

struct Builder::Parts {
  std::vector<PluginSpec> plugins;
  CommandHandler handler;
  AppSetupFn setup;
  ShellOptions options = ShellOptions::from_process();
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(PluginSpec spec) {
  parts_->plugins.push_back(std::move(spec));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(AppSetupFn fn) {
  parts_->setup = std::move(fn);
  return *this;
}
Builder& Builder::options(ShellOptions opts) {
  parts_->options = opts;
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(std::shared_ptr<const Context> ctx) {
  if (!ctx) return std::unexpected(std::string("no application context"));
  for (const auto& p : parts_->plugins) {
    if (p.name.empty()) return std::unexpected(std::string("a plugin needs a name"));
    for (const auto& q : parts_->plugins)
      if (&p != &q && p.name == q.name) return std::unexpected("plugin " + p.name + " is registered twice");
  }
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

  auto impl = std::make_unique<App::Impl>();
  impl->ctx = std::move(ctx);
  impl->plugins = std::move(parts_->plugins);
  impl->app_handler = std::move(parts_->handler);
  impl->setup = std::move(parts_->setup);
  impl->options = parts_->options;
  impl->token = random_token();
  impl->trace = std::getenv("CORVEL_SHELL_TRACE") != nullptr;

  auto data = core::app_data_dir(impl->ctx->identifier);
  if (!data) return std::unexpected("cannot resolve the application data folder: " + data.error());
  impl->data_dir = *data;
  if (auto ec = core::create_private_dirs(impl->data_dir))
    return std::unexpected("cannot create " + impl->data_dir.string() + ": " + ec.message());
  impl->config_dir = config_home(impl->ctx->identifier);
  impl->resource_dir = executable_dir().parent_path() / "share" / impl->ctx->identifier;

  for (const auto& p : impl->plugins) {
    if (p.name == "window-state") {
      impl->window_state_enabled = true;
      impl->window_state_file = p.settings.value("file", impl->window_state_file);
      impl->window_state_flags = p.settings.value("flags", impl->window_state_flags);
    }
  }

  std::unique_ptr<App> app(new App(std::move(impl)));
  app->impl_->self = app.get();
  app->impl_->register_scheme();
  for (const auto& p : app->impl_->plugins) {
    if (!p.setup) continue;
    if (auto r = p.setup(*app); !r) return std::unexpected("plugin " + p.name + " failed to set up: " + r.error());
  }
  return app;
}

// ---------------------------------------------------------------------------------------
// App

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() {
  impl_->events.close();
  // Plugin state (and the threads it owns) goes first, while everything it may still call
  // into is alive.
  impl_->managed.clear();
  for (auto& [label, w] : impl_->windows)
    if (w->save_timer) g_source_remove(w->save_timer);
}

const Context& App::context() const { return *impl_->ctx; }
bool App::has_window(std::string_view label) const { return impl_->windows.contains(label); }
fs::path App::resource_dir() const { return impl_->resource_dir; }
fs::path App::data_dir() const { return impl_->data_dir; }
std::string App::identifier() const { return impl_->ctx->identifier; }
ManagedState& App::state() { return impl_->managed; }
Json App::plugin_config(std::string_view name) const {
  auto it = impl_->ctx->plugin_settings.find(std::string(name));
  return it == impl_->ctx->plugin_settings.end() ? Json() : *it;
}
std::string App::app_version() const { return impl_->ctx->version; }
void App::on_menu_event(MenuEventFn fn) { impl_->menu_handler = std::move(fn); }
void App::on_page_loaded(PageLoadFn fn) { impl_->page_listeners.push_back(std::move(fn)); }
const ShellOptions& App::options() const { return impl_->options; }
App::Impl& impl_of(App& app) { return *app.impl_; }

std::expected<void, std::string> App::emit(std::string_view event, Json payload) {
  return impl_->events.emit({}, event, json_text(payload));
}
std::expected<void, std::string> App::emit_to(std::string_view window, std::string_view event, Json payload) {
  if (window.empty()) return std::unexpected(std::string("emit_to needs a window label"));
  return impl_->events.emit(window, event, json_text(payload));
}
std::expected<void, std::string> App::emit_bytes(std::string_view event, std::string_view head,
                                                 std::span<const std::uint8_t> bytes, std::string_view tail,
                                                 std::string_view skip_tail) {
  return impl_->events.emit_bytes(event, head, bytes, tail, skip_tail);
}
std::expected<void, std::string> App::emit_json_text(std::string_view event, std::string payload,
                                                     std::string_view replaces) {
  return impl_->events.emit({}, event, std::move(payload), replaces);
}
bool App::has_room() const { return impl_->events.has_room(); }
void App::wait_for_room() { impl_->events.wait_for_room(); }

std::expected<void, std::string> App::eval(std::string_view label, std::string script) {
  Window* w = impl_->find_window(label);
  if (!w) return std::unexpected("no window labelled " + std::string(label));
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

void App::activate_menu_item(std::string_view id) {
  if (impl_->trace) std::cerr << "[corvel-shell] menu item " << id << std::endl;
  if (impl_->menu_handler) impl_->menu_handler(*this, id);
}

std::expected<void, std::string> App::set_menu(const MenuBar& bar) {
  for (auto& [label, w] : impl_->windows)
    if (auto r = impl_->install_menu(w.get(), bar); !r) return r;
  impl_->menu = bar;
  return {};
}

Window* App::Impl::find_window(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<App::Impl*>(g_object_get_data(G_OBJECT(w->window), "corvel-impl"));
  // Without a listener the window closes.
  if (!impl->events.listens(w->label, std::string(kWindowCloseRequested))) return FALSE;
  // The page decides: its handler destroys the window itself unless it cancels.
  impl->close_requested(w);
  return TRUE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<App::Impl*>(g_object_get_data(G_OBJECT(w->window), "corvel-impl"));
  impl->destroy_window(w);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<App::Impl*>(g_object_get_data(G_OBJECT(w->window), "corvel-impl"));
  if (impl->window_state_enabled) impl->save_window_state();
  if (w->save_timer) {
    g_source_remove(w->save_timer);
    w->save_timer = 0;
  }
  std::string label = w->label;
  impl->events.remove_page(label);
  impl->windows.erase(label);
  if (impl->windows.empty()) gtk_main_quit();
}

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

void App::Impl::close_requested(Window* w) {
  (void)events.emit(w->label, kWindowCloseRequested, "null");
}

void App::Impl::destroy_window(Window* w) { gtk_widget_destroy(GTK_WIDGET(w->window)); }

void App::Impl::create_windows() {
  for (const auto& cfg : ctx->windows) {
    auto w = std::make_unique<Window>();
    w->label = cfg.label;
    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_set_data(G_OBJECT(w->window), "corvel-impl", this);
    gtk_window_set_title(w->window, cfg.title.c_str());
    gtk_window_set_default_size(w->window, cfg.width, cfg.height);
    if (cfg.min_width > 0 || cfg.min_height > 0) {
      GdkGeometry geom{};
      geom.min_width = cfg.min_width;
      geom.min_height = cfg.min_height;
      gtk_window_set_geometry_hints(w->window, nullptr, &geom, GDK_HINT_MIN_SIZE);
    }
    w->state.width = cfg.width;
    w->state.height = cfg.height;

    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);

    {
      // The view takes a reference of its own.
      auto ucm = adopt_object(webkit_user_content_manager_new());
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", ucm.get(), "is-controlled-by-automation",
                                             options.automation ? TRUE : FALSE, nullptr));
    }
    auto* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, options.automation ? TRUE : FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);

    Window* raw = w.get();
    events.add_page(cfg.label);
    windows.emplace(cfg.label, std::move(w));
    install_bridge(raw);
    install_file_drops(raw);
    g_signal_connect(raw->window, "delete-event", G_CALLBACK(on_delete_event), raw);
    g_signal_connect(raw->window, "destroy", G_CALLBACK(on_window_destroy), raw);
    g_signal_connect(raw->view, "close", G_CALLBACK(on_view_close), raw);
    if (window_state_enabled) restore_window_state(raw);
    if (menu) (void)install_menu(raw, *menu);

    std::string url = ctx->origin() + "/" + (cfg.url.starts_with('/') ? cfg.url.substr(1) : cfg.url);
    webkit_web_view_load_uri(raw->view, url.c_str());
    gtk_widget_show_all(raw->box);
    if (window_state_enabled) track_window_state(raw);
    if (cfg.visible && raw->state.visible) gtk_window_present(raw->window);
  }
}

int App::run() {
  if (impl_->options.automation) {
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(impl_->web_context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
  // Windows and the setup hook run from the first turn of the loop and to completion
  // before it dispatches anything else, so no command call can arrive before setup.
  post_to_main([this] {
    impl_->create_windows();
    if (impl_->setup) {
      if (auto r = impl_->setup(*this); !r) std::cerr << "[corvel-shell] setup failed: " << r.error() << std::endl;
    }
    impl_->setup_done = true;
    if (impl_->windows.empty()) gtk_main_quit();
  });
  gtk_main();
  return 0;
}

}  // namespace corvel::shell
