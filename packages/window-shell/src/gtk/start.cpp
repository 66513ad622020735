// The application's start: its options, the context built on a thread of its own, and the
// builder that turns plugins and context into an App.

#include "impl.hpp"

#include <corvel/base/paths.hpp>

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>

namespace corvel::shell {
namespace fs = std::filesystem;

// The arguments come from /proc/self/cmdline, where they are separated by NUL bytes, so no argc
// and argv have to be passed in. The first entry is the program's name and is skipped; an unknown
// argument is passed over. If the file cannot be opened, the loop does not run and the defaults
// stand.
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

// Lives on the stack of build_context_on_thread and is filled in by the context thread. It needs
// no lock because the caller reads it after pthread_join has returned.
struct ContextJob {
  std::function<Context()> make;
  std::shared_ptr<const Context> result;
  bool panicked = false;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), std::string(kContextThreadName).c_str());
  // An exception leaving a thread's start function would end in std::terminate, so whatever is
  // thrown becomes a flag for the caller to act on.
  try {
    job->result = std::make_shared<const Context>(job->make());
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// Falls back to the working directory when the link cannot be read. build() takes the parent of
// this folder as the install prefix: a program at /opt/x/bin/app gives /opt/x/bin here and /opt/x
// there.
fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

fs::path cache_home(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative or empty XDG_CACHE_HOME is ignored. With HOME=/home/u the result is then
  // /home/u/.cache/ plus the identifier; with no HOME it starts at the root folder.
  if (xdg && *xdg == '/') return fs::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".cache" / identifier;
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
  // getrandom may return fewer bytes than asked for, so each round continues where the last one
  // stopped. The 24 bytes become 48 hex digits, high half first: 0xa7 gives "a7".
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
  // The pthread calls return their error code instead of setting errno, so rc is what strerror
  // gets.
  if (rc != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  rc = pthread_join(thread, nullptr);
  if (rc != 0) panic(std::string("failed to join the context thread: ") + std::strerror(rc));
  if (job.panicked) {
    std::cerr << kContextPanicLine << std::endl;
    // Ends the process at once, without running atexit handlers or static destructors.
    std::_Exit(kPanicExitStatus);
  }
  return job.result;
}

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
  // Replaces the whole set, including what from_process() read from the command line when the
  // builder was made.
  parts_->options = opts;
  return *this;
}

// Good for one successful build, since the plugins, handler and setup function are moved out of
// the builder. The checks on context and plugin names come first, before GTK or the file system is
// touched.
std::expected<std::unique_ptr<App>, std::string> Builder::build(std::shared_ptr<const Context> ctx) {
  if (!ctx) return std::unexpected(std::string("no application context"));
  for (const auto& p : parts_->plugins) {
    if (p.name.empty()) return std::unexpected(std::string("a plugin needs a name"));
    for (const auto& q : parts_->plugins)
      if (&p != &q && p.name == q.name) return std::unexpected("plugin " + p.name + " is registered twice");
  }
  // The identifier is the program's name to the desktop: the X11 class of its windows and its
  // Wayland app id, so the desktop entry of that name (StartupWMClass) is the window's.
  g_set_prgname(ctx->identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  // Without this GDK would derive the class from the program name with its first letter in upper
  // case, which may differ from the identifier.
  gdk_set_program_class(ctx->identifier.c_str());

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
  impl->cache_dir = cache_home(impl->ctx->identifier);
  fs::path prefix = executable_dir().parent_path();
  impl->resource_dir = prefix / "share" / impl->ctx->identifier;
  impl->role = impl->claim_instance();
  // An instance that is not the first gets an App without icon, page scheme or plugin setup, so
  // its web context is not created here.
  if (impl->role != App::Impl::InstanceRole::First) {
    std::unique_ptr<App> app(new App(std::move(impl)));
    // A plain pointer back to the owner. It stays valid when the unique_ptr is moved, because the
    // App itself does not change its address.
    app->impl_->self = app.get();
    return app;
  }
  // The icon installed with the program (the build tree has the same layout); the theme's
  // icon of that name otherwise.
  fs::path icon = prefix / "share/icons/hicolor/256x256/apps" / (impl->ctx->identifier + ".png");
  std::error_code icon_ec;
  if (!fs::is_regular_file(icon, icon_ec) || !gtk_window_set_default_icon_from_file(icon.c_str(), nullptr))
    gtk_window_set_default_icon_name(impl->ctx->identifier.c_str());

  for (const auto& p : impl->plugins) {
    if (p.name == "window-state") {
      impl->window_state_enabled = true;
      // A setting that is absent keeps the value the member already has.
      impl->window_state_file = p.settings.value("file", impl->window_state_file);
      impl->window_state_flags = p.settings.value("flags", impl->window_state_flags);
    }
  }

  std::unique_ptr<App> app(new App(std::move(impl)));
  app->impl_->self = app.get();
  // Comes before the plugins' setup, so the web context already exists when their functions
  // receive the App.
  app->impl_->register_scheme();
  for (const auto& p : app->impl_->plugins) {
    if (!p.setup) continue;
    // The first failure ends the build: later plugins are not set up, and the App is destroyed on
    // return.
    if (auto r = p.setup(*app); !r) return std::unexpected("plugin " + p.name + " failed to set up: " + r.error());
  }
  return app;
}

}  // namespace corvel::shell
