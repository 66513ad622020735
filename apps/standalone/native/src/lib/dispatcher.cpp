#include <corvel/app/dispatcher.hpp>

#include <corvel/app/agent_runs.hpp>
#include <corvel/app/fs.hpp>
#include <corvel/app/confirmed_folders.hpp>
#include <corvel/app/git_commands.hpp>
#include <corvel/app/scrollback.hpp>
#include <corvel/app/shell_integration.hpp>
#include <corvel/app/workspaces.hpp>

#include <corvel/core/json.hpp>

#include "lib/system_commands.hpp"

#include <future>
#include <memory>

namespace corvel::app {
namespace {

using nlohmann::ordered_json;

enum class Command {
  DbWorkspacesList,
  DbWorkspaceUpsert,
  DbWorkspaceUpsertFromDialog,
  DbWorkspaceTouch,
  DbWorkspaceRename,
  DbWorkspaceDelete,
  DbAgentRunInsert,
  DbAgentRunFinish,
  DbAgentRunsForWorkspace,
  DbAttachmentInsert,
  DbAppStateGet,
  DbAppStateSet,
  ScrollbackSave,
  ScrollbackLoad,
  ScrollbackDelete,
  // Files, inline.
  FsRevealInFinder,
  FsPathExists,
  FsFuzzyIndex,
  FsListDir,
  FsReadTextFile,
  FsWriteTextFile,
  FsSaveAttachment,
  FsReadBytes,
  ShellIntegrationDir,
};

// Exact, case-sensitive match. One switch on the length, then a few comparisons among the
// names of that length; nothing is built at run time.
std::optional<Command> match_command(std::string_view n) {
  switch (n.size()) {
    case 11:
      if (n == "fs_list_dir") return Command::FsListDir;
      break;
    case 13:
      if (n == "fs_read_bytes") return Command::FsReadBytes;
      break;
    case 14:
      if (n == "fs_path_exists") return Command::FsPathExists;
      if (n == "fs_fuzzy_index") return Command::FsFuzzyIndex;
      break;
    case 15:
      if (n == "scrollback_save") return Command::ScrollbackSave;
      if (n == "scrollback_load") return Command::ScrollbackLoad;
      break;
    case 16:
      if (n == "db_app_state_get") return Command::DbAppStateGet;
      if (n == "db_app_state_set") return Command::DbAppStateSet;
      break;
    case 17:
      if (n == "scrollback_delete") return Command::ScrollbackDelete;
      if (n == "fs_read_text_file") return Command::FsReadTextFile;
      break;
    case 18:
      if (n == "db_workspaces_list") return Command::DbWorkspacesList;
      if (n == "db_workspace_touch") return Command::DbWorkspaceTouch;
      if (n == "fs_write_text_file") return Command::FsWriteTextFile;
      if (n == "fs_save_attachment") return Command::FsSaveAttachment;
      break;
    case 19:
      if (n == "db_workspace_upsert") return Command::DbWorkspaceUpsert;
      if (n == "db_workspace_rename") return Command::DbWorkspaceRename;
      if (n == "db_workspace_delete") return Command::DbWorkspaceDelete;
      if (n == "db_agent_run_insert") return Command::DbAgentRunInsert;
      if (n == "db_agent_run_finish") return Command::DbAgentRunFinish;
      if (n == "fs_reveal_in_finder") return Command::FsRevealInFinder;
      break;
    case 20:
      if (n == "db_attachment_insert") return Command::DbAttachmentInsert;
      break;
    case 21:
      if (n == "shell_integration_dir") return Command::ShellIntegrationDir;
      break;
    case 27:
      if (n == "db_agent_runs_for_workspace") return Command::DbAgentRunsForWorkspace;
      break;
    case 31:
      if (n == "db_workspace_upsert_from_dialog") return Command::DbWorkspaceUpsertFromDialog;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::string_view command_name(Command c) {
  switch (c) {
    case Command::DbWorkspacesList:
      return "db_workspaces_list";
    case Command::DbWorkspaceUpsert:
      return "db_workspace_upsert";
    case Command::DbWorkspaceUpsertFromDialog:
      return "db_workspace_upsert_from_dialog";
    case Command::DbWorkspaceTouch:
      return "db_workspace_touch";
    case Command::DbWorkspaceRename:
      return "db_workspace_rename";
    case Command::DbWorkspaceDelete:
      return "db_workspace_delete";
    case Command::DbAgentRunInsert:
      return "db_agent_run_insert";
    case Command::DbAgentRunFinish:
      return "db_agent_run_finish";
    case Command::DbAgentRunsForWorkspace:
      return "db_agent_runs_for_workspace";
    case Command::DbAttachmentInsert:
      return "db_attachment_insert";
    case Command::DbAppStateGet:
      return "db_app_state_get";
    case Command::DbAppStateSet:
      return "db_app_state_set";
    case Command::ScrollbackSave:
      return "scrollback_save";
    case Command::ScrollbackLoad:
      return "scrollback_load";
    case Command::ScrollbackDelete:
      return "scrollback_delete";
    case Command::FsRevealInFinder:
      return "fs_reveal_in_finder";
    case Command::FsPathExists:
      return "fs_path_exists";
    case Command::FsFuzzyIndex:
      return "fs_fuzzy_index";
    case Command::FsListDir:
      return "fs_list_dir";
    case Command::FsReadTextFile:
      return "fs_read_text_file";
    case Command::FsWriteTextFile:
      return "fs_write_text_file";
    case Command::FsSaveAttachment:
      return "fs_save_attachment";
    case Command::FsReadBytes:
      return "fs_read_bytes";
    case Command::ShellIntegrationDir:
      return "shell_integration_dir";
  }
  return {};
}

bool is_task_command(Command c) {
  return c <= Command::DbAppStateSet;
}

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

// Reads the arguments in the order of the command's table row; the first failure is the
// reply and the operation never runs.
#define CORVEL_ARG(var, expr) \
  auto var = (expr);          \
  if (!var) return error_reply(var.error());

InvokeReply run_db_command(Command c, Db& db, const InvokeArgs& args) {
  ArgReader a(command_name(c), args);
  switch (c) {
    case Command::DbAppStateGet: {
      CORVEL_ARG(key, a.text("key"));
      return reply_of(app_state_get(db, *key));
    }
    case Command::DbAppStateSet: {
      CORVEL_ARG(key, a.text("key"));
      CORVEL_ARG(value, a.text("value"));
      CORVEL_ARG(at, a.i64("updatedAt"));
      return reply_of(app_state_set(db, *key, *value, *at));
    }
    case Command::DbWorkspacesList:
      return reply_of(workspaces_list(db));
    case Command::DbWorkspaceUpsert: {
      CORVEL_ARG(path, a.text("path"));
      CORVEL_ARG(name, a.text("name"));
      return reply_of(workspace_upsert(db, *path, *name));
    }
    case Command::DbWorkspaceUpsertFromDialog: {
      CORVEL_ARG(path, a.text("path"));
      CORVEL_ARG(name, a.text("name"));
      if (auto chosen = check_dialog_folder(db, *path); !chosen) return error_reply(chosen.error());
      return reply_of(workspace_upsert_from_dialog(db, *path, *name));
    }
    case Command::DbWorkspaceTouch: {
      CORVEL_ARG(id, a.text("id"));
      return reply_of(workspace_touch(db, *id));
    }
    case Command::DbWorkspaceRename: {
      CORVEL_ARG(id, a.text("id"));
      CORVEL_ARG(name, a.text("name"));
      return reply_of(workspace_rename(db, *id, *name));
    }
    case Command::DbWorkspaceDelete: {
      CORVEL_ARG(id, a.text("id"));
      return reply_of(workspace_delete(db, *id));
    }
    case Command::DbAgentRunInsert: {
      CORVEL_ARG(run, a.required<AgentRunRow>("run", agent_run_from_json));
      return reply_of(agent_run_insert(db, *run));
    }
    case Command::DbAgentRunFinish: {
      CORVEL_ARG(id, a.text("id"));
      CORVEL_ARG(ended, a.i64("endedAt"));
      CORVEL_ARG(code, a.opt_i32("exitCode"));
      return reply_of(agent_run_finish(db, *id, *ended, *code));
    }
    case Command::DbAgentRunsForWorkspace: {
      CORVEL_ARG(ws, a.text("workspaceId"));
      CORVEL_ARG(limit, a.i64("limit"));
      return reply_of(agent_runs_for_workspace(db, *ws, *limit));
    }
    case Command::DbAttachmentInsert: {
      CORVEL_ARG(run_id, a.text("agentRunId"));
      CORVEL_ARG(path, a.text("path"));
      CORVEL_ARG(kind, a.text("kind"));
      return reply_of(attachment_insert(db, *run_id, *path, *kind));
    }
    default:
      return error_reply("not a database command");
  }
}

// Files: the record replies are written straight to JSON text (a listing or a 5 MiB file
// never goes through a JSON tree).
template <typename T>
InvokeReply fs_reply(const std::expected<T, std::string>& r) {
  if (!r) return error_reply(r.error());
  return InvokeReply{true, fs::json_text_of(*r)};
}

InvokeReply run_fs_command(Command c, AppState& state, const ArgReader& a) {
  std::shared_ptr<Db> db;
  if (c == Command::FsListDir || c == Command::FsReadTextFile || c == Command::FsWriteTextFile ||
      c == Command::FsSaveAttachment) {
    db = state.db.get();
    if (!db) return error_reply(missing_state_error(a.command(), "db"));
  }
  switch (c) {
    case Command::FsRevealInFinder: {
      CORVEL_ARG(path, a.text("path"));
      return reply_of(fs::fs_reveal_in_finder(*path));
    }
    case Command::FsPathExists: {
      CORVEL_ARG(path, a.text("path"));
      return ok_reply(fs::fs_path_exists(*path));
    }
    case Command::FsFuzzyIndex: {
      CORVEL_ARG(root, a.text("root"));
      CORVEL_ARG(max, a.u64("max"));
      return InvokeReply{true, fs::json_text_of(fs::fs_fuzzy_index(*root, *max))};
    }
    case Command::FsListDir: {
      CORVEL_ARG(ws, a.text("workspaceId"));
      CORVEL_ARG(rel, a.text("relativePath"));
      return fs_reply(fs::fs_list_dir(*db, *ws, *rel));
    }
    case Command::FsReadTextFile: {
      CORVEL_ARG(ws, a.text("workspaceId"));
      CORVEL_ARG(rel, a.text("relativePath"));
      return fs_reply(fs::fs_read_text_file(*db, *ws, *rel));
    }
    case Command::FsWriteTextFile: {
      CORVEL_ARG(ws, a.text("workspaceId"));
      CORVEL_ARG(rel, a.text("relativePath"));
      CORVEL_ARG(content, a.text("content"));
      CORVEL_ARG(size, a.opt_u64("expectedSize"));
      CORVEL_ARG(mtime, a.opt_u64("expectedModifiedAt"));
      return fs_reply(fs::fs_write_text_file(*db, *ws, *rel, *content, *size, *mtime));
    }
    case Command::FsSaveAttachment: {
      CORVEL_ARG(ws, a.text("workspaceId"));
      CORVEL_ARG(bytes, a.byte_list("bytes"));
      CORVEL_ARG(ext, a.text("ext"));
      return reply_of(fs::fs_save_attachment(*db, *ws, *bytes, *ext));
    }
    case Command::FsReadBytes: {
      CORVEL_ARG(path, a.text("path"));
      auto r = fs::fs_read_bytes(*path);
      if (!r) return error_reply(r.error());
      std::string text;
      core::append_json_byte_array(text, *r);
      return InvokeReply{true, std::move(text)};
    }
    default:
      return error_reply("not a file command");
  }
}

InvokeReply run_inline_command(Command c, AppState& state, const InvokeArgs& args) {
  ArgReader a(command_name(c), args);
  switch (c) {
    case Command::ScrollbackSave: {
      CORVEL_ARG(pane, a.text("paneId"));
      CORVEL_ARG(payload, a.text("payload"));
      return reply_of(scrollback_save(state.app, *pane, *payload));
    }
    case Command::ScrollbackLoad: {
      CORVEL_ARG(pane, a.text("paneId"));
      return reply_of(scrollback_load(state.app, *pane));
    }
    case Command::ScrollbackDelete: {
      CORVEL_ARG(pane, a.text("paneId"));
      return reply_of(scrollback_delete(state.app, *pane));
    }
    case Command::FsRevealInFinder:
    case Command::FsPathExists:
    case Command::FsFuzzyIndex:
    case Command::FsListDir:
    case Command::FsReadTextFile:
    case Command::FsWriteTextFile:
    case Command::FsSaveAttachment:
    case Command::FsReadBytes:
      return run_fs_command(c, state, a);
    case Command::ShellIntegrationDir: {
      auto dir = shell_integration_dir(state.app);
      return dir ? ok_reply(*dir) : error_reply(dir.error());
    }
    default:
      return error_reply("not an inline command");
  }
}

#undef CORVEL_ARG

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

void start_task(Command c, InvokeArgs args, AppState& state, ReplyFn reply) {
  auto pending = std::make_shared<PendingReply>(PendingReply{std::move(reply)});
  auto shared_args = std::make_shared<InvokeArgs>(std::move(args));
  auto run = [c, shared_args, pending, &state](BlockingPool::TaskId id) {
    InvokeReply r;
    try {
      std::shared_ptr<Db> db = state.db.get();
      if (!db) {
        r = error_reply(missing_state_error(command_name(c), "db"));
      } else {
        r = run_db_command(c, *db, *shared_args);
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

// An inline command group served by a module of its own; `run` gives none when the name is
// not one of the group's.
template <typename Run>
bool serve_group(std::string_view name, ReplyFn& reply, Run&& run) {
  std::optional<InvokeReply> r;
  try {
    r = run();
  } catch (const std::exception& e) {
    // Nothing may cross the bridge as an exception; the page gets the cause as text.
    r = error_reply(std::string(name) + " failed: " + e.what());
  }
  if (!r) return false;
  reply(std::move(*r));
  return true;
}

// A pasted image the web view did not hand to the page: read from the desktop's clipboard
// and saved as an attachment like one the page sends. Replies the saved path, or null when
// the clipboard holds no image; the reply follows the clipboard's owner's answer.
constexpr std::string_view kSaveClipboardImage = "fs_save_clipboard_image";

void save_clipboard_image(AppState& state, const InvokeArgs& args, ReplyFn reply) {
  ArgReader a(kSaveClipboardImage, args);
  auto ws = a.text("workspaceId");
  if (!ws) return reply(error_reply(ws.error()));
  std::shared_ptr<Db> db = state.db.get();
  if (!db) return reply(error_reply(missing_state_error(kSaveClipboardImage, "db")));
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
  // Source control: all inline, in their own module.
  if (name.starts_with("git_")) return serve_group(name, reply, [&] { return run_git_command(name, state, args); });
  if (name == kSaveClipboardImage) {
    save_clipboard_image(state, args, std::move(reply));
    return true;
  }
  auto cmd = match_command(name);
  if (!cmd) return serve_group(name, reply, [&] { return run_system_command(name, state, args); });
  if (is_task_command(*cmd)) {
    start_task(*cmd, std::move(args), state, std::move(reply));
    return true;
  }
  InvokeReply r;
  try {
    r = run_inline_command(*cmd, state, args);
  } catch (const std::exception& e) {
    // Nothing may cross the bridge as an exception; the page gets the cause as text.
    r = error_reply(std::string(command_name(*cmd)) + " failed: " + e.what());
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
