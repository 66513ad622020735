#include <corvel/app/dispatcher.hpp>

#include <corvel/app/agent_runs.hpp>
#include <corvel/app/confirmed_folders.hpp>
#include <corvel/app/fs.hpp>
#include <corvel/app/scrollback.hpp>
#include <corvel/app/shell_integration.hpp>
#include <corvel/app/workspaces.hpp>

#include <corvel/core/json.hpp>
#include <corvel/core/name_table.hpp>

#include "lib/command_table.hpp"

#include <future>
#include <memory>

namespace corvel::app {
namespace {

using nlohmann::ordered_json;

// Shapes of command results.
InvokeReply reply_of(const std::expected<void, std::string>& r) {
  return r ? ok_reply(nullptr) : error_reply(r.error());
}
InvokeReply reply_of(const std::expected<std::optional<std::string>, std::string>& r) {
  if (!r) return error_reply(r.error());
  return ok_reply(*r ? ordered_json(**r) : ordered_json(nullptr));
}
InvokeReply reply_of(const std::expected<std::string, std::string>& r) {
  return r ? ok_reply(*r) : error_reply(r.error());
}
InvokeReply reply_of(const std::expected<WorkspaceRow, std::string>& r) {
  return r ? ok_reply(to_json(*r)) : error_reply(r.error());
}
template <typename Row>
InvokeReply reply_of(const std::expected<std::vector<Row>, std::string>& r) {
  if (!r) return error_reply(r.error());
  ordered_json arr = ordered_json::array();
  for (const auto& row : *r) arr.push_back(to_json(row));
  return ok_reply(arr);
}

// Files: the record replies are written straight to JSON text (a listing or a 5 MiB file
// never goes through a JSON tree).
template <typename T>
InvokeReply fs_reply(const std::expected<T, std::string>& r) {
  if (!r) return error_reply(r.error());
  return InvokeReply{true, fs::json_text_of(*r)};
}

// Every command of this module, one row each, in the groups of their tables.
constexpr core::NameTable kCommands{std::array{
    // Database: tasks.
    CommandRow{"db_workspaces_list", [](const Call& c) { return reply_of(workspaces_list(*c.db)); }, kTask},
    CommandRow{"db_workspace_upsert",
               [](const Call& c) {
                 CORVEL_ARG(path, c.a.text("path"));
                 CORVEL_ARG(name, c.a.text("name"));
                 return reply_of(workspace_upsert(*c.db, *path, *name));
               },
               kTask},
    CommandRow{"db_workspace_upsert_from_dialog",
               [](const Call& c) {
                 CORVEL_ARG(path, c.a.text("path"));
                 CORVEL_ARG(name, c.a.text("name"));
                 if (auto chosen = check_dialog_folder(*c.db, *path); !chosen) return error_reply(chosen.error());
                 return reply_of(workspace_upsert_from_dialog(*c.db, *path, *name));
               },
               kTask},
    CommandRow{"db_workspace_touch",
               [](const Call& c) {
                 CORVEL_ARG(id, c.a.text("id"));
                 return reply_of(workspace_touch(*c.db, *id));
               },
               kTask},
    CommandRow{"db_workspace_rename",
               [](const Call& c) {
                 CORVEL_ARG(id, c.a.text("id"));
                 CORVEL_ARG(name, c.a.text("name"));
                 return reply_of(workspace_rename(*c.db, *id, *name));
               },
               kTask},
    CommandRow{"db_workspace_delete",
               [](const Call& c) {
                 CORVEL_ARG(id, c.a.text("id"));
                 return reply_of(workspace_delete(*c.db, *id));
               },
               kTask},
    CommandRow{"db_agent_run_insert",
               [](const Call& c) {
                 CORVEL_ARG(run, c.a.required<AgentRunRow>("run", agent_run_from_json));
                 return reply_of(agent_run_insert(*c.db, *run));
               },
               kTask},
    CommandRow{"db_agent_run_finish",
               [](const Call& c) {
                 CORVEL_ARG(id, c.a.text("id"));
                 CORVEL_ARG(ended, c.a.i64("endedAt"));
                 CORVEL_ARG(code, c.a.opt_i32("exitCode"));
                 return reply_of(agent_run_finish(*c.db, *id, *ended, *code));
               },
               kTask},
    CommandRow{"db_agent_runs_for_workspace",
               [](const Call& c) {
                 CORVEL_ARG(ws, c.a.text("workspaceId"));
                 CORVEL_ARG(limit, c.a.i64("limit"));
                 return reply_of(agent_runs_for_workspace(*c.db, *ws, *limit));
               },
               kTask},
    CommandRow{"db_attachment_insert",
               [](const Call& c) {
                 CORVEL_ARG(run_id, c.a.text("agentRunId"));
                 CORVEL_ARG(path, c.a.text("path"));
                 CORVEL_ARG(kind, c.a.text("kind"));
                 return reply_of(attachment_insert(*c.db, *run_id, *path, *kind));
               },
               kTask},
    CommandRow{"db_app_state_get",
               [](const Call& c) {
                 CORVEL_ARG(key, c.a.text("key"));
                 return reply_of(app_state_get(*c.db, *key));
               },
               kTask},
    CommandRow{"db_app_state_set",
               [](const Call& c) {
                 CORVEL_ARG(key, c.a.text("key"));
                 CORVEL_ARG(value, c.a.text("value"));
                 CORVEL_ARG(at, c.a.i64("updatedAt"));
                 return reply_of(app_state_set(*c.db, *key, *value, *at));
               },
               kTask},
    // Scrollback, inline.
    CommandRow{"scrollback_save",
               [](const Call& c) {
                 CORVEL_ARG(pane, c.a.text("paneId"));
                 CORVEL_ARG(payload, c.a.text("payload"));
                 return reply_of(scrollback_save(c.state.app, *pane, *payload));
               },
               kInline},
    CommandRow{"scrollback_load",
               [](const Call& c) {
                 CORVEL_ARG(pane, c.a.text("paneId"));
                 return reply_of(scrollback_load(c.state.app, *pane));
               },
               kInline},
    CommandRow{"scrollback_delete",
               [](const Call& c) {
                 CORVEL_ARG(pane, c.a.text("paneId"));
                 return reply_of(scrollback_delete(c.state.app, *pane));
               },
               kInline},
    // Files, inline.
    CommandRow{"fs_reveal_in_finder",
               [](const Call& c) {
                 CORVEL_ARG(path, c.a.text("path"));
                 return reply_of(fs::fs_reveal_in_finder(*path));
               },
               kInline},
    CommandRow{"fs_path_exists",
               [](const Call& c) {
                 CORVEL_ARG(path, c.a.text("path"));
                 return ok_reply(fs::fs_path_exists(*path));
               },
               kInline},
    CommandRow{"fs_fuzzy_index",
               [](const Call& c) {
                 CORVEL_ARG(root, c.a.text("root"));
                 CORVEL_ARG(max, c.a.u64("max"));
                 return InvokeReply{true, fs::json_text_of(fs::fs_fuzzy_index(*root, *max))};
               },
               kInline},
    CommandRow{"fs_list_dir",
               [](const Call& c) {
                 CORVEL_ARG(ws, c.a.text("workspaceId"));
                 CORVEL_ARG(rel, c.a.text("relativePath"));
                 return fs_reply(fs::fs_list_dir(*c.db, *ws, *rel));
               },
               kInline | kNeedsDb},
    CommandRow{"fs_read_text_file",
               [](const Call& c) {
                 CORVEL_ARG(ws, c.a.text("workspaceId"));
                 CORVEL_ARG(rel, c.a.text("relativePath"));
                 return fs_reply(fs::fs_read_text_file(*c.db, *ws, *rel));
               },
               kInline | kNeedsDb},
    CommandRow{"fs_write_text_file",
               [](const Call& c) {
                 CORVEL_ARG(ws, c.a.text("workspaceId"));
                 CORVEL_ARG(rel, c.a.text("relativePath"));
                 CORVEL_ARG(content, c.a.text("content"));
                 CORVEL_ARG(size, c.a.opt_u64("expectedSize"));
                 CORVEL_ARG(mtime, c.a.opt_u64("expectedModifiedAt"));
                 return fs_reply(fs::fs_write_text_file(*c.db, *ws, *rel, *content, *size, *mtime));
               },
               kInline | kNeedsDb},
    CommandRow{"fs_save_attachment",
               [](const Call& c) {
                 CORVEL_ARG(ws, c.a.text("workspaceId"));
                 CORVEL_ARG(bytes, c.a.byte_list("bytes"));
                 CORVEL_ARG(ext, c.a.text("ext"));
                 return reply_of(fs::fs_save_attachment(*c.db, *ws, *bytes, *ext));
               },
               kInline | kNeedsDb},
    CommandRow{"fs_read_bytes",
               [](const Call& c) {
                 CORVEL_ARG(path, c.a.text("path"));
                 auto r = fs::fs_read_bytes(*path);
                 if (!r) return error_reply(r.error());
                 std::string text;
                 core::append_json_byte_array(text, *r);
                 return InvokeReply{true, std::move(text)};
               },
               kInline},
    CommandRow{"shell_integration_dir",
               [](const Call& c) {
                 auto dir = shell_integration_dir(c.state.app);
                 return dir ? ok_reply(*dir) : error_reply(dir.error());
               },
               kInline},
}};

#undef CORVEL_ARG

// Why a command that needs the database cannot have it: the failed attempt's own text, or
// the shell's missing-state error when there was never a database to open.
std::string db_unavailable(std::string_view command, const std::string& attempt_error) {
  return attempt_error.empty() ? missing_state_error(command, "db") : attempt_error;
}

// Runs an inline command on the calling thread.
InvokeReply run_inline(const CommandRow& row, AppState& state, const InvokeArgs& args) {
  ArgReader a(row.name, args);
  std::shared_ptr<Db> db;
  if (row.flags & kNeedsDb) {
    auto opened = state.db.need();
    if (!opened) return error_reply(db_unavailable(row.name, opened.error()));
    db = std::move(*opened);
  }
  return row.run(Call{a, state, db.get()});
}

std::string quoted(std::string_view text) {
  return json_text(ordered_json(std::string(text)));
}

// A job's reply slot, shared by its run and cancel paths so that exactly one of them replies.
struct PendingReply {
  ReplyFn fn;
  void send(InvokeReply r) {
    if (fn) {
      auto f = std::move(fn);
      fn = nullptr;
      f(std::move(r));
    }
  }
};

void start_task(const CommandRow& row, InvokeArgs args, AppState& state, ReplyFn reply) {
  auto pending = std::make_shared<PendingReply>(PendingReply{std::move(reply)});
  auto shared_args = std::make_shared<InvokeArgs>(std::move(args));
  auto run = [&row, shared_args, pending, &state](BlockingPool::TaskId id) {
    InvokeReply r;
    try {
      auto db = state.db.need();
      if (!db) {
        r = error_reply(db_unavailable(row.name, db.error()));
      } else {
        ArgReader a(row.name, *shared_args);
        r = row.run(Call{a, state, db->get()});
      }
    } catch (const std::exception& e) {
      r = error_reply(std::string(kDbTaskPanicked) + "task " + std::to_string(id) + " panicked with message " +
                      quoted(e.what()));
    } catch (...) {
      r = error_reply(std::string(kDbTaskPanicked) + "task " + std::to_string(id) + " panicked");
    }
    pending->send(std::move(r));
  };
  auto cancelled = [pending](BlockingPool::TaskId id) {
    pending->send(error_reply(std::string(kDbTaskPanicked) + "task " + std::to_string(id) + " was cancelled"));
  };
  auto spawned = state.blocking_pool.spawn(std::move(run), std::move(cancelled));
  if (!spawned) pending->send(error_reply("db task could not start: " + spawned.error()));
}

}  // namespace

std::string json_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

InvokeReply ok_reply(const ordered_json& value) {
  return InvokeReply{true, json_text(value)};
}

InvokeReply error_reply(std::string_view text) {
  return InvokeReply{false, json_text(ordered_json(std::string(text)))};
}

namespace {

// The row of a name: source control by its prefix, in its own module; then this module's
// commands; then the system group.
const CommandRow* find_command(std::string_view name) {
  if (name.starts_with("git_")) return find_git_command(name);
  if (const CommandRow* row = kCommands.find(name)) return row;
  return find_system_command(name);
}

// A pasted image the web view did not hand to the page: read from the desktop's clipboard
// and saved as an attachment like one the page sends. Replies the saved path, or null when
// the clipboard holds no image; the reply follows the clipboard's owner's answer.
constexpr std::string_view kSaveClipboardImage = "fs_save_clipboard_image";

void save_clipboard_image(AppState& state, const InvokeArgs& args, ReplyFn reply) {
  ArgReader a(kSaveClipboardImage, args);
  auto ws = a.text("workspaceId");
  if (!ws) return reply(error_reply(ws.error()));
  auto opened = state.db.need();
  if (!opened) return reply(error_reply(db_unavailable(kSaveClipboardImage, opened.error())));
  std::shared_ptr<Db> db = std::move(*opened);
  const auto& source = state.app.clipboard_image_source();
  if (!source) return reply(error_reply("There is no clipboard to read an image from."));
  auto pending = std::make_shared<ReplyFn>(std::move(reply));
  source([db, ws = std::string(*ws), pending](std::optional<ClipboardImage> image) {
    if (!image) return (*pending)(ok_reply(nullptr));
    std::string_view type = image->type;
    std::string_view sub = type.substr(type.find('/') == std::string_view::npos ? type.size() : type.find('/') + 1);
    sub = sub.substr(0, sub.find(';'));
    try {
      (*pending)(reply_of(fs::fs_save_attachment(*db, ws, image->bytes, sub.empty() ? "png" : sub)));
    } catch (const std::exception& e) {
      (*pending)(error_reply(std::string(kSaveClipboardImage) + " failed: " + e.what()));
    }
  });
}

}  // namespace

bool app_invoke_handler(std::string_view name, InvokeArgs args, AppState& state, ReplyFn reply) {
  // Its reply waits on the clipboard's owner, so it is not a row of the inline or task kinds.
  if (name == kSaveClipboardImage) {
    save_clipboard_image(state, args, std::move(reply));
    return true;
  }
  const CommandRow* row = find_command(name);
  if (!row) return false;
  if (row->flags & kTask) {
    start_task(*row, std::move(args), state, std::move(reply));
    return true;
  }
  InvokeReply r;
  try {
    r = run_inline(*row, state, args);
  } catch (const std::exception& e) {
    // Nothing may cross the bridge as an exception; the page gets the cause as text.
    r = error_reply(std::string(row->name) + " failed: " + e.what());
  }
  reply(std::move(r));
  return true;
}

std::optional<InvokeReply> invoke_and_wait(std::string_view name, InvokeArgs args, AppState& state) {
  std::promise<InvokeReply> p;
  auto f = p.get_future();
  bool handled = app_invoke_handler(name, std::move(args), state, [&p](InvokeReply r) { p.set_value(std::move(r)); });
  if (!handled) return std::nullopt;
  return f.get();
}

}  // namespace corvel::app
