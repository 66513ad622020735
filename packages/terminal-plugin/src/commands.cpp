#include <corvel/plugin/commands.hpp>

#include <corvel/base/json_args.hpp>
#include <corvel/base/name_table.hpp>
#include <corvel/base/util.hpp>
#include <corvel/core/json.hpp>
#include <corvel/plugin/page_sessions.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace corvel::plugin {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> run_routed(TerminalProxy& proxy, const SessionId& id,
                                            const protocol::DaemonRequest& request, std::string_view what,
                                            const std::function<std::expected<void, std::string>()>& local_op,
                                            bool is_kill) {
  if (proxy.route_for(id) == Route::Local) return local_op();
  DaemonOutcome outcome = proxy.daemon().ensure_daemon(request);
  if (auto* reply = std::get_if<protocol::DaemonReply>(&outcome)) {
    if (!std::holds_alternative<protocol::reply::Ack>(*reply))
      return std::unexpected("unexpected daemon " + std::string(what) + " response: " + protocol::debug_string(*reply));
    if (is_kill) {
      proxy.remove_route(id);
      proxy.router().forget(id);
    }
    return {};
  }
  if (auto* failure = std::get_if<DaemonFailure>(&outcome)) {
    if (proxy.route_for(id)) return std::unexpected(failure->text);
    if (auto r = local_op(); r) return {};
    return std::unexpected(failure->text);
  }
  if (proxy.route_for(id)) return std::unexpected(std::string(kDaemonUnavailable));
  return local_op();
}

}  // namespace

std::expected<SessionId, std::string> terminal_spawn(TerminalProxy& proxy, core::SpawnOpts opts) {
  // A folder that has gone (a deleted workspace) is reported, never made again: a shell
  // started elsewhere, or in an empty copy made by the transcript folder below, would hide
  // that the folder is lost. The transcript folder always lies inside the cwd, so with the
  // cwd there it is made below it and nowhere else.
  if (!opts.cwd.empty()) {
    std::error_code ec;
    if (!fs::is_directory(opts.cwd, ec)) return std::unexpected(std::string(kFolderNotFound) + opts.cwd);
  }
  opts.transcript_dir = safe_transcript_dir(opts);
  {
    std::error_code ec;
    fs::create_directories(opts.transcript_dir, ec);
    if (ec) std::fprintf(stderr, "[corvel] WARN transcript_dir create: %s\n", core::os_error_text(ec.value()).c_str());
  }
  opts.zdotdir = find_shell_integration_dir(proxy.host());

  std::uint64_t daemon = 0;
  DaemonOutcome outcome = proxy.daemon().ensure_daemon(protocol::request::Spawn{opts}, &daemon);
  if (auto* reply = std::get_if<protocol::DaemonReply>(&outcome)) {
    auto* spawned = std::get_if<protocol::reply::Spawn>(reply);
    if (!spawned) return std::unexpected("unexpected daemon spawn response: " + protocol::debug_string(*reply));
    proxy.set_route(spawned->session_id, Route::Daemon, daemon);
    proxy.router().begin_buffering(spawned->session_id);
    return spawned->session_id;
  }
  if (auto* failure = std::get_if<DaemonFailure>(&outcome)) {
    std::string line = std::string(kSpawnFallbackWarning) + failure->text + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return proxy.spawn_local_session(std::move(opts));
}

std::expected<void, std::string> terminal_write(TerminalProxy& proxy, const SessionId& id,
                                                std::vector<std::uint8_t> bytes) {
  // The bytes a terminal may take as an interrupt (^C, ^\ and ^Z), as the page tells them.
  if (std::ranges::any_of(bytes, [](std::uint8_t b) { return b == 0x03 || b == 0x1c || b == 0x1a; }))
    proxy.router().interrupt_sent(id);
  return run_routed(
      proxy, id, protocol::request::Write{id, bytes}, "write", [&] { return proxy.local_write(id, bytes); }, false);
}

std::expected<void, std::string> terminal_resize(TerminalProxy& proxy, const SessionId& id, core::TermSize size) {
  if (size.empty()) return std::unexpected(std::string(core::kEmptyTermSizeError));
  return run_routed(
      proxy, id, protocol::request::Resize{id, size.rows, size.cols}, "resize",
      [&] { return proxy.local_resize(id, size); }, false);
}

std::expected<void, std::string> terminal_kill(TerminalProxy& proxy, const SessionId& id) {
  return run_routed(
      proxy, id, protocol::request::Kill{id}, "kill", [&] { return proxy.local_kill(id); }, true);
}

std::expected<void, std::string> terminal_set_cwd(TerminalProxy& proxy, const SessionId& id, std::string cwd) {
  return run_routed(
      proxy, id, protocol::request::SetCwd{id, cwd}, "cwd", [&] { return proxy.local_set_cwd(id, cwd); }, false);
}

void terminal_ack_output(TerminalProxy& proxy, const SessionId& id, std::uint64_t bytes) {
  proxy.router().acknowledge(id, bytes);
}

Json terminal_subscribe_events(TerminalProxy& proxy, const SessionId& id) {
  Json out = Json::array();
  for (auto& ev : proxy.router().subscribe(id)) out.push_back(std::move(ev));
  return out;
}

// ---- dispatch ------------------------------------------------------------------------------

namespace {

template <class T>
using Arg = std::expected<T, std::string>;

template <class T, class Reader>
Arg<T> read_arg(const Json& args, std::string_view command, std::string_view key, Reader reader) {
  return core::read_required_arg<T>(command, key, core::find_arg(args, key), reader);
}

Arg<SessionId> id_arg(const Json& args, std::string_view command) {
  return read_arg<SessionId>(args, command, "id", parse_session_id);
}

shell::CommandResult to_result(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

// Reads the session id, which every command but the spawn takes first, then runs `body`.
template <class Body>
shell::CommandResult with_id(std::string_view name, const Json& args, Body body) {
  auto id = id_arg(args, name);
  if (!id) return std::unexpected(id.error());
  return body(*id);
}

// How a call is served: a task of its own, the session's line of writes (kept in the page's
// order, the id read on the delivering thread), or at once on the delivering thread.
enum class Road { Task, Lane, Here };
// What the table of which page started which session learns from a call's outcome.
enum class PageEffect { None, Spawned, Killed };

struct TerminalCommand {
  std::string_view name;
  shell::CommandResult (*run)(TerminalProxy& proxy, std::string_view name, const Json& args);
  Road road;
  PageEffect page;
};

// The plugin's commands, one row each.
constexpr core::NameTable kTerminalCommands{std::array{
    TerminalCommand{"terminal_spawn",
                    [](TerminalProxy& proxy, std::string_view name, const Json& args) -> shell::CommandResult {
                      auto opts = read_arg<core::SpawnOpts>(args, name, "opts", core::spawn_opts_from_json);
                      if (!opts) return std::unexpected(opts.error());
                      auto id = terminal_spawn(proxy, std::move(*opts));
                      if (!id) return std::unexpected(id.error());
                      return Json(id->to_string());
                    },
                    Road::Task, PageEffect::Spawned},
    TerminalCommand{"terminal_write",
                    [](TerminalProxy& proxy, std::string_view name, const Json& args) {
                      return with_id(name, args, [&](const SessionId& id) -> shell::CommandResult {
                        auto bytes = read_arg<std::vector<std::uint8_t>>(args, name, "bytes", parse_bytes);
                        if (!bytes) return std::unexpected(bytes.error());
                        return to_result(terminal_write(proxy, id, std::move(*bytes)));
                      });
                    },
                    Road::Lane, PageEffect::None},
    TerminalCommand{"terminal_resize",
                    [](TerminalProxy& proxy, std::string_view name, const Json& args) {
                      return with_id(name, args, [&](const SessionId& id) -> shell::CommandResult {
                        auto rows = read_arg<std::uint16_t>(args, name, "rows", parse_u16);
                        if (!rows) return std::unexpected(rows.error());
                        auto cols = read_arg<std::uint16_t>(args, name, "cols", parse_u16);
                        if (!cols) return std::unexpected(cols.error());
                        return to_result(terminal_resize(proxy, id, {*rows, *cols}));
                      });
                    },
                    Road::Task, PageEffect::None},
    TerminalCommand{"terminal_kill",
                    [](TerminalProxy& proxy, std::string_view name, const Json& args) {
                      return with_id(name, args,
                                     [&](const SessionId& id) { return to_result(terminal_kill(proxy, id)); });
                    },
                    Road::Task, PageEffect::Killed},
    TerminalCommand{"terminal_set_cwd",
                    [](TerminalProxy& proxy, std::string_view name, const Json& args) {
                      return with_id(name, args, [&](const SessionId& id) -> shell::CommandResult {
                        auto cwd = read_arg<std::string>(args, name, "cwd", core::read_text);
                        if (!cwd) return std::unexpected(cwd.error());
                        return to_result(terminal_set_cwd(proxy, id, std::move(*cwd)));
                      });
                    },
                    Road::Task, PageEffect::None},
    TerminalCommand{"terminal_subscribe_events",
                    [](TerminalProxy& proxy, std::string_view name, const Json& args) {
                      return with_id(name, args, [&](const SessionId& id) -> shell::CommandResult {
                        return terminal_subscribe_events(proxy, id);
                      });
                    },
                    Road::Task, PageEffect::None},
    TerminalCommand{"terminal_ack_output",
                    // Only counts under the router's lock; an output window that opens should
                    // not wait for a task to run.
                    [](TerminalProxy& proxy, std::string_view name, const Json& args) {
                      return with_id(name, args, [&](const SessionId& id) -> shell::CommandResult {
                        auto bytes = read_arg<std::uint64_t>(args, name, "bytes", core::read_u64);
                        if (!bytes) return std::unexpected(bytes.error());
                        terminal_ack_output(proxy, id, *bytes);
                        return Json(nullptr);
                      });
                    },
                    Road::Here, PageEffect::None},
}};

// The calls of one batch go out as one write of their bytes, in order; each call gets the
// write's result (a call with a malformed argument gets its own error and writes nothing).
void run_write_batch(TerminalProxy& proxy, const SessionId& id, std::vector<WriteCall>& batch) {
  std::vector<std::uint8_t> bytes;
  std::vector<const shell::Reply*> waiting;
  for (auto& call : batch) {
    auto b = read_arg<std::vector<std::uint8_t>>(call.args, "terminal_write", "bytes", parse_bytes);
    if (!b) {
      call.reply.error(b.error());
      continue;
    }
    bytes.insert(bytes.end(), b->begin(), b->end());
    waiting.push_back(&call.reply);
  }
  if (waiting.empty()) return;
  auto r = terminal_write(proxy, id, std::move(bytes));
  for (const auto* reply : waiting) {
    if (r)
      reply->ok(nullptr);
    else
      reply->error(r.error());
  }
}

// Keeps the table of which page started which session current with the call's outcome.
void track_page(TerminalProxy& proxy, PageSessions& pages, const TerminalCommand& cmd, const shell::CommandCall& call,
                const shell::CommandResult& result) {
  if (cmd.page == PageEffect::Spawned && result && result->is_string()) {
    auto id = SessionId::parse(result->get<std::string>());
    if (id && !pages.spawned(call.window, call.page, *id)) (void)terminal_kill(proxy, *id);
  } else if (cmd.page == PageEffect::Killed) {
    if (auto id = id_arg(call.args, call.name)) pages.forget(*id);
  }
}

}  // namespace

std::vector<std::string_view> terminal_command_names() {
  std::vector<std::string_view> names;
  for (const TerminalCommand& c : kTerminalCommands.rows()) names.push_back(c.name);
  return names;
}

void handle_terminal_command(shell::Host& host, shell::CommandCall call, shell::Reply reply) {
  const TerminalCommand* cmd = kTerminalCommands.find(call.name);
  if (!cmd) return reply.error("command plugin:corvel|" + call.name + " not found");
  auto proxy = host.state().get<TerminalProxy>("TerminalProxy");
  if (!proxy) return reply.error(proxy.error());
  std::shared_ptr<TerminalProxy> p = *proxy;

  if (cmd->road == Road::Lane) {
    // Writes of one session form a line of their own, in the order the page sent them; the
    // id is read here, on the delivering thread, so that the order is the page's.
    auto id = id_arg(call.args, call.name);
    if (!id) return reply.error(id.error());
    p->lanes().enqueue(*id, WriteCall{std::move(call.args), std::move(reply)});
    return;
  }
  if (cmd->road == Road::Here) return reply(cmd->run(*p, cmd->name, call.args));
  auto pages = host.state().try_get<PageSessions>();
  p->tasks().spawn([p, pages, cmd, call = std::move(call), reply] {
    auto result = cmd->run(*p, cmd->name, call.args);
    if (pages) track_page(*p, *pages, *cmd, call, result);
    reply(std::move(result));
  });
}

shell::PluginSpec terminal_plugin_spec(DaemonClientOptions options) {
  shell::PluginSpec plugin;
  plugin.name = std::string(kPluginName);
  plugin.setup = [options](shell::Host& host) -> std::expected<void, std::string> {
    if (host.state().try_get<TerminalProxy>()) return {};
    auto proxy = std::make_shared<TerminalProxy>(host, options);
    TerminalProxy* raw = proxy.get();  // the lanes live inside the proxy they serve
    proxy->lanes().set_runner(
        [raw](const SessionId& id, std::vector<WriteCall>& batch) { run_write_batch(*raw, id, batch); });
    // A window's new document ends the sessions its previous documents started.
    auto pages = std::make_shared<PageSessions>();
    std::weak_ptr<TerminalProxy> weak = proxy;
    host.on_page_loaded([weak, pages](std::string_view window, std::uint64_t page) {
      auto gone = pages->page_loaded(window, page);
      auto p = weak.lock();
      if (gone.empty() || !p) return;
      p->tasks().spawn([p, gone = std::move(gone)] {
        for (const auto& id : gone) (void)terminal_kill(*p, id);
      });
    });
    host.state().manage<PageSessions>(std::move(pages));
    host.state().manage<TerminalProxy>(std::move(proxy));
    return {};
  };
  plugin.handler = handle_terminal_command;
  return plugin;
}

}  // namespace corvel::plugin
