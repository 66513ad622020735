#include <corvel/app/dispatcher.hpp>

#include <corvel/app/agent_runs.hpp>
#include <corvel/app/confirmed_folders.hpp>
#include <corvel/app/fs.hpp>
#include <corvel/app/scrollback.hpp>
#include <corvel/app/shell_integration.hpp>
#include <corvel/app/workspaces.hpp>

#include <corvel/base/name_table.hpp>
#include <corvel/core/json.hpp>

#include "lib/command_table.hpp"

#include <filesystem>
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
    // Scrollback: one pane's file at a time.
    CommandRow{"scrollback_save",
               [](const Call& c) {
                 CORVEL_ARG(pane, c.a.text("paneId"));
                 CORVEL_ARG(payload, c.a.text("payload"));
                 return reply_of(scrollback_save(c.state.app, *pane, *payload));
               },
               kPool, Lane::Scrollback},
    CommandRow{"scrollback_load",
               [](const Call& c) {
                 CORVEL_ARG(pane, c.a.text("paneId"));
                 return reply_of(scrollback_load(c.state.app, *pane));
               },
               kPool | kJoins, Lane::Scrollback},
    CommandRow{"scrollback_delete",
               [](const Call& c) {
                 CORVEL_ARG(pane, c.a.text("paneId"));
                 return reply_of(scrollback_delete(c.state.app, *pane));
               },
               kPool, Lane::Scrollback},
    // Files: one file's reads and writes at a time; a stat answers at once.
    CommandRow{"fs_reveal_in_finder",
               [](const Call& c) {
                 CORVEL_ARG(path, c.a.text("path"));
                 return reply_of(fs::fs_reveal_in_finder(*path));
               },
               kPool},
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
                 return InvokeReply{true, fs::fs_fuzzy_index_json(*root, *max)};
               },
               kPool},
    CommandRow{"fs_list_dir",
               [](const Call& c) {
                 CORVEL_ARG(ws, c.a.text("workspaceId"));
                 CORVEL_ARG(rel, c.a.text("relativePath"));
                 return fs_reply(fs::fs_list_dir(*c.db, *ws, *rel));
               },
               kPool | kNeedsDb | kJoins, Lane::File},
    CommandRow{"fs_read_text_file",
               [](const Call& c) {
                 CORVEL_ARG(ws, c.a.text("workspaceId"));
                 CORVEL_ARG(rel, c.a.text("relativePath"));
                 return fs_reply(fs::fs_read_text_file(*c.db, *ws, *rel));
               },
               kPool | kNeedsDb | kJoins, Lane::File},
    CommandRow{"fs_write_text_file",
               [](const Call& c) {
                 CORVEL_ARG(ws, c.a.text("workspaceId"));
                 CORVEL_ARG(rel, c.a.text("relativePath"));
                 CORVEL_ARG(content, c.a.text("content"));
                 CORVEL_ARG(size, c.a.opt_u64("expectedSize"));
                 CORVEL_ARG(mtime, c.a.opt_u64("expectedModifiedAt"));
                 return fs_reply(fs::fs_write_text_file(*c.db, *ws, *rel, *content, *size, *mtime));
               },
               kPool | kNeedsDb, Lane::File},
    CommandRow{"fs_create_text_file",
               [](const Call& c) {
                 CORVEL_ARG(ws, c.a.text("workspaceId"));
                 CORVEL_ARG(rel, c.a.text("relativePath"));
                 CORVEL_ARG(content, c.a.text("content"));
                 return fs_reply(fs::fs_create_text_file(*c.db, *ws, *rel, *content));
               },
               kPool | kNeedsDb, Lane::File},
    CommandRow{"fs_save_attachment",
               [](const Call& c) {
                 CORVEL_ARG(ws, c.a.text("workspaceId"));
                 CORVEL_ARG(bytes, c.a.byte_list("bytes"));
                 CORVEL_ARG(ext, c.a.text("ext"));
                 return reply_of(fs::fs_save_attachment(*c.db, *ws, *bytes, *ext));
               },
               kPool | kNeedsDb, Lane::Attachments},
    CommandRow{"fs_read_bytes",
               [](const Call& c) {
                 CORVEL_ARG(path, c.a.text("path"));
                 auto r = fs::fs_read_bytes(*path);
                 if (!r) return error_reply(r.error());
                 std::string text;
                 core::append_json_byte_array(text, *r);
                 return InvokeReply{true, std::move(text)};
               },
               kPool},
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

// A path as a lane's name: lexically normal, without a trailing separator. Nothing is asked
// of the file system on the delivering thread; a repository reached by two spellings is two
// lanes, and git's own index lock keeps those apart.
std::string normal_path(std::string_view text) {
  std::string p = std::filesystem::path(text).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The lane a call runs in; empty (beside everything) when the arguments that name it do not
// read, so the command itself answers their error.
std::string lane_of(const CommandRow& row, const InvokeArgs& args) {
  if (row.flags & kTask) return "db";
  ArgReader a(row.name, args);
  auto text = [&](std::string_view key) { return a.text(key).value_or(std::string()); };
  switch (row.lane) {
    case Lane::None:
      return {};
    case Lane::Repo:
    case Lane::Watch: {
      std::string path = text("path");
      if (path.empty()) return {};
      return (row.lane == Lane::Repo ? "repo\n" : "watch\n") + normal_path(path);
    }
    case Lane::NewRepo: {
      std::string parent = text("destinationParent"), name = text("directoryName");
      if (parent.empty() || name.empty()) return {};
      return "repo\n" + normal_path(parent + "/" + name);
    }
    case Lane::File: {
      std::string ws = text("workspaceId"), rel = text("relativePath");
      if (ws.empty()) return {};
      return "file\n" + ws + "\n" + normal_path(rel.empty() ? "." : rel);
    }
    case Lane::Attachments: {
      std::string ws = text("workspaceId");
      return ws.empty() ? std::string() : "attachments\n" + ws;
    }
    case Lane::Scrollback: {
      std::string pane = text("paneId");
      return pane.empty() ? std::string() : "scrollback\n" + pane;
    }
    case Lane::Ports:
      return "ports";
    case Lane::Db:
      return "db";
  }
  return {};
}

// A reading command's call, as the text an identical later call must match to share its answer.
std::string join_of(const CommandRow& row, const InvokeArgs& args) {
  if (!(row.flags & kJoins) || args.is_raw() || args.parse_error()) return {};
  return std::string(row.name) + "\n" + args.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs a command off the delivering thread, in its lane. The database is looked up when the
// command runs, as the arguments are read: nothing of a call is decided before its turn.
void post_to_pool(const CommandRow& row, InvokeArgs args, AppState& state, ReplyFn reply) {
  const bool db_task = row.flags & kTask;
  CommandLanes::Job job;
  job.lane = lane_of(row, args);
  job.join = join_of(row, args);
  job.work = [&row, &state, args = std::move(args), db_task](BlockingPool::TaskId id) -> InvokeReply {
    try {
      std::shared_ptr<Db> db;
      if (db_task || (row.flags & kNeedsDb)) {
        auto opened = state.db.need();
        if (!opened) return error_reply(db_unavailable(row.name, opened.error()));
        db = std::move(*opened);
      }
      ArgReader a(row.name, args);
      return row.run(Call{a, state, db.get()});
    } catch (const std::exception& e) {
      // Nothing may cross a thread or the bridge as an exception; the page gets the cause.
      if (db_task)
        return error_reply(std::string(kDbTaskPanicked) + "task " + std::to_string(id) + " panicked with message " +
                           quoted(e.what()));
      return error_reply(std::string(row.name) + " failed: " + e.what());
    } catch (...) {
      if (db_task) return error_reply(std::string(kDbTaskPanicked) + "task " + std::to_string(id) + " panicked");
      return error_reply(std::string(row.name) + " failed");
    }
  };
  job.refused = [&row, db_task](std::optional<BlockingPool::TaskId> task, const std::string& why) {
    if (why != CommandLanes::kShuttingDown) {
      return error_reply((db_task ? std::string("db task") : std::string(row.name)) + " could not start: " + why);
    }
    if (db_task) {
      return error_reply(std::string(kDbTaskPanicked) +
                         (task ? "task " + std::to_string(*task) + " was cancelled" : "a waiting task was cancelled"));
    }
    return error_reply(std::string(row.name) + " did not run: " + why);
  };
  job.reply = std::move(reply);
  state.lanes.post(std::move(job));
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
  source([&state, db, ws = std::string(*ws), pending](std::optional<ClipboardImage> image) {
    if (!image) return (*pending)(ok_reply(nullptr));
    // The image is written beside the page's own attachments of the workspace, in their lane.
    CommandLanes::Job job;
    job.lane = "attachments\n" + ws;
    job.work = [db, ws, image = std::move(*image)](BlockingPool::TaskId) {
      std::string_view type = image.type;
      std::string_view sub = type.substr(type.find('/') == std::string_view::npos ? type.size() : type.find('/') + 1);
      sub = sub.substr(0, sub.find(';'));
      try {
        return reply_of(fs::fs_save_attachment(*db, ws, image.bytes, sub.empty() ? "png" : sub));
      } catch (const std::exception& e) {
        return error_reply(std::string(kSaveClipboardImage) + " failed: " + e.what());
      }
    };
    job.refused = [](std::optional<BlockingPool::TaskId>, const std::string& why) {
      return error_reply(std::string(kSaveClipboardImage) + " did not run: " + why);
    };
    job.reply = std::move(*pending);
    state.lanes.post(std::move(job));
  });
}

}  // namespace

std::vector<std::string_view> app_command_names() {
  std::vector<std::string_view> names{kSaveClipboardImage};
  for (const CommandRow& r : kCommands.rows()) names.push_back(r.name);
  for (auto group : {git_command_names(), system_command_names()})
    names.insert(names.end(), group.begin(), group.end());
  return names;
}

bool app_invoke_handler(std::string_view name, InvokeArgs args, AppState& state, ReplyFn reply) {
  // Its reply waits on the clipboard's owner, so it is not a row of the inline or task kinds.
  if (name == kSaveClipboardImage) {
    save_clipboard_image(state, args, std::move(reply));
    return true;
  }
  const CommandRow* row = find_command(name);
  if (!row) return false;
  if (!(row->flags & kInline)) {
    post_to_pool(*row, std::move(args), state, std::move(reply));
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
