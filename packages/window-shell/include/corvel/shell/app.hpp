#pragma once

// The window shell's application: a builder that takes the plugins, the application's
// command handler and its setup hook, and an App that owns the windows, the page scheme,
// the IPC bridge and the event loop. GTK stays behind this header.

#include <corvel/shell/context.hpp>
#include <corvel/shell/host.hpp>
#include <corvel/shell/menu.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::shell {

class App;

// Run on the main thread after the context's windows exist and before any command call is
// handled. Its error is printed and start-up goes on.
using AppSetupFn = std::function<std::expected<void, std::string>(App& app)>;
using MenuEventFn = std::function<void(App& app, std::string_view id)>;

// Start-up options the shell reads from the process itself (so the process entry stays
// argument-free): "--automation" allows WebDriver to drive the application.
struct ShellOptions {
  bool automation = false;
  static ShellOptions from_process();
};

// An image as the desktop's clipboard holds it: its content type ("image/png") and bytes.
struct ClipboardImage {
  std::string type;
  std::vector<std::uint8_t> bytes;
};
using ClipboardImageFn = std::function<void(std::optional<ClipboardImage>)>;

inline constexpr std::string_view kWindowCloseRequested = "corvel:window:close-requested";
inline constexpr int kPanicExitStatus = 101;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& plugin(PluginSpec spec);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(AppSetupFn fn);
  Builder& options(ShellOptions opts);

  // Initialises the plugins in registration order. Fails with the first plugin's error,
  // or when the display cannot be opened.
  std::expected<std::unique_ptr<App>, std::string> build(std::shared_ptr<const Context> ctx);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App final : public Host {
 public:
  ~App() override;

  // Creates the windows, runs the setup hook and serves the event loop until the last
  // window is gone. Returns the exit status.
  int run();

  // Installs `bar` as the application menu of every window.
  std::expected<void, std::string> set_menu(const MenuBar& bar);
  void on_menu_event(MenuEventFn fn);

  // Evaluates `script` in the page of window `label`; errors are the caller's to drop.
  std::expected<void, std::string> eval(std::string_view label, std::string script);

  // Delivers a menu activation as if the item had been clicked (used by tests and by
  // keyboard accelerators alike).
  void activate_menu_item(std::string_view id);

  // Asks the desktop's clipboard for the image it holds and answers later, on the main
  // thread: none when it holds no image (or the owner does not answer). Main thread only.
  void read_clipboard_image(ClipboardImageFn done);

  const Context& context() const;
  bool has_window(std::string_view label) const;

  // Host
  std::expected<void, std::string> emit(std::string_view event, Json payload) override;
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event, Json payload) override;
  std::expected<void, std::string> emit_bytes(std::string_view event, std::string_view head,
                                              std::span<const std::uint8_t> bytes, std::string_view tail,
                                              std::string_view skip_tail = {}) override;
  std::expected<void, std::string> emit_json_text(std::string_view event, std::string payload,
                                                  std::string_view replaces = {}) override;
  bool has_room() const override;
  void wait_for_room() override;
  std::filesystem::path resource_dir() const override;
  std::filesystem::path data_dir() const override;
  std::string identifier() const override;
  ManagedState& state() override;
  Json plugin_config(std::string_view name) const override;
  std::string app_version() const override;
  void on_page_loaded(PageLoadFn fn) override;

  const ShellOptions& options() const;

  struct Impl;
  // The backend's own modules (dialogs) reach the windows through this.
  friend Impl& impl_of(App& app);

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The fixed line printed when the generated context fails during creation.
inline constexpr std::string_view kContextPanicLine =
    "corvel-shell: the generated application context panicked during creation";
inline constexpr std::string_view kBuildFailedMessage = "corvel-shell: error while running the application";
inline constexpr std::string_view kContextThreadName = "corvel-ctx-init";

// Builds the context on a thread of its own with an 8 MiB stack and joins it at once.
// Thread creation failure panics ("unable to create thread with 8MiB stack: <error>");
// an exception inside `make` prints kContextPanicLine; both end the process with 101.
std::shared_ptr<const Context> build_context_on_thread(std::function<Context()> make);

// Prints `message` to standard error and ends the process with exit status 101.
[[noreturn]] void panic(std::string_view message);

}  // namespace corvel::shell
