#include <corvel/standalone/startup.hpp>

#include <corvel/app/app_state.hpp>
#include <corvel/app/confirmed_folders.hpp>
#include <corvel/app/db_init.hpp>
#include <corvel/app/dispatcher.hpp>
#include <corvel/shell/dialog.hpp>
#include <corvel/shell/notification_plugin.hpp>
#include <corvel/shell/process_plugin.hpp>
#include <corvel/shell/updater.hpp>

#if CORVEL_HAVE_TERMINAL_PLUGIN
#include <corvel/plugin/commands.hpp>
#endif

#include <csignal>
#include <filesystem>
#include <iostream>

namespace corvel::app {
namespace {

// The about dialog's licence link: the notices shipped with this build, shown by the desktop.
void open_licenses(shell::Host& host, shell::Reply reply) {
  std::filesystem::path file = host.resource_dir() / kLicensesFile;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    return reply.error("The licence notices are not installed: " + file.string());
  open_with_desktop(file.string(), "licence notices");
  reply.ok(nullptr);
}

// A pane's link, clicked: the page's window.open() opens nothing in the window.
void open_link(const shell::Json& args, shell::Reply reply) {
  auto it = args.is_object() ? args.find("url") : args.end();
  if (it == args.end() || !it->is_string()) return reply.error("invalid args `url` for command `app_open_link`");
  auto url = link_to_open(it->get_ref<const std::string&>());
  if (!url) return reply.error(url.error());
  open_with_desktop(*url, "link");
  reply.ok(nullptr);
}

}  // namespace

std::expected<std::string, std::string> link_to_open(std::string_view url) {
  constexpr std::size_t kMaxLink = 8192;
  if (url.size() > kMaxLink) return std::unexpected(std::string("The link is too long to open."));
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  std::string scheme;
  for (char c : url.substr(0, url.find(':'))) scheme += lower(c);
  std::size_t rest = scheme.size() + 1;
  if ((scheme != "http" && scheme != "https") || url.find(':') == std::string_view::npos ||
      url.substr(rest, 2) != "//" || url.size() <= rest + 2 || url[rest + 2] == '/')
    return std::unexpected(std::string("Only http and https links are opened."));
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::unexpected(std::string("The link holds a blank or a control character."));
  return std::string(url);
}

namespace {

// The two commands the window serves itself: they hand a file or an address to the desktop.
constexpr std::string_view kOpenLicenses = "app_open_licenses";
constexpr std::string_view kOpenLink = "app_open_link";

}  // namespace

std::vector<std::string_view> app_commands_served() {
  std::vector<std::string_view> names{kOpenLicenses, kOpenLink};
  for (auto n : app_command_names()) names.push_back(n);
  return names;
}

namespace {

// The application's own commands (every name without "plugin:") go to the dispatcher.
void app_command(shell::Host& host, shell::CommandCall call, shell::Reply reply) {
  if (call.name == kOpenLicenses) return open_licenses(host, std::move(reply));
  if (call.name == kOpenLink) return open_link(call.args, std::move(reply));
  auto state = host.state().try_get<AppState>();
  if (!state) return reply.error("state not managed for field `AppState`; use `manage` to register it");
  std::string name = call.name;
  bool handled = app_invoke_handler(name, InvokeArgs::from_json(std::move(call.args)), *state, [reply](InvokeReply r) {
    if (r.ok) return reply.ok_text(std::move(r.json));
    auto text = nlohmann::json::parse(r.json, nullptr, false);
    reply.error(text.is_string() ? text.get<std::string>() : r.json);
  });
  if (!handled) reply.error("command " + name + " not found");
}

shell::Json updater_settings() {
#ifdef CORVEL_UPDATER_TEST_CA
  return {{"extra_ca_file", CORVEL_UPDATER_TEST_CA}};
#else
  return shell::Json::object();
#endif
}

shell::PluginSpec plugin(std::string name, shell::Json settings = shell::Json::object()) {
  return shell::PluginSpec{std::move(name), nullptr, nullptr, std::move(settings)};
}

}  // namespace

std::expected<void, std::string> app_setup(shell::App& app) {
  // The dispatcher's state (application handle, database slot, blocking pool) exists from
  // here on; db::init fills its database slot or reports why it could not.
  auto state = std::make_shared<AppState>(AppHandle(app.identifier()));
  // Commands that emit (the git watcher) reach every window through the shell.
  state->app.set_event_sink(
      [&app](std::string_view event, std::string payload) { return app.emit_json_text(event, std::move(payload)); });
  state->app.set_resource_dir(app.resource_dir());
  state->app.set_clipboard_image_source([&app](std::function<void(std::optional<ClipboardImage>)> done) {
    app.read_clipboard_image([done = std::move(done)](std::optional<shell::ClipboardImage> image) {
      if (!image) return done(std::nullopt);
      done(ClipboardImage{std::move(image->type), std::move(image->bytes)});
    });
  });
  app.state().manage(state);
  app_setup_db(*state);

  auto installed = app.set_menu(app_menu(app.app_version()));
  if (!installed) {
    std::cerr << "[corvel] menu install failed: " << installed.error() << std::endl;
  } else {
    app.on_menu_event(on_menu_event);
  }
  return {};
}

void run() {
  // A save past the user's file-size limit must fail with its error, not end the window
  // and its in-process shells (children start with the default action again).
  std::signal(SIGXFSZ, SIG_IGN);
  // Read before anything can replace the install folder.
  auto installed = shell::InstalledProgram::current();
  shell::Builder builder;
  builder.plugin(shell::dialog_plugin({.folder_chosen = note_picked_folder}))
      .plugin(shell::notification_plugin_spec())
      .plugin(plugin("window-state", {{"file", ".window-state.json"}, {"flags", 63}}))
      .plugin(plugin("clipboard-manager"))
      .plugin(shell::update::updater_plugin_spec(installed.executable, updater_settings()))
      .plugin(shell::process_plugin_spec(installed, [](int status) { std::exit(status); }))
#if CORVEL_HAVE_TERMINAL_PLUGIN
      .plugin(corvel::plugin::terminal_plugin_spec())
#endif
      .invoke_handler(app_command)
      .setup(app_setup);

  auto ctx = shell::build_context_on_thread([] { return generated_context(embedded_assets()); });
  auto app = builder.build(std::move(ctx));
  if (!app) shell::panic(std::string(shell::kBuildFailedMessage) + ": " + app.error());
  int status = (*app)->run();
  std::exit(status);
}

}  // namespace corvel::app
