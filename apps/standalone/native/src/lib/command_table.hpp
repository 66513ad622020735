#pragma once

// The form every group of the dispatcher's commands takes: one row a command, with its name,
// its handler and how it runs. The dispatcher walks the groups' tables; a new command is one
// row in its group.

#include <corvel/app/app_state.hpp>
#include <corvel/app/args.hpp>
#include <corvel/app/dispatcher.hpp>

#include <string_view>
#include <vector>

namespace corvel::app {

// What a command's handler gets: its argument reader, the application's state and, for the
// commands whose row asks for it, the database (looked up before any argument is read).
struct Call {
  const ArgReader& a;
  AppState& state;
  Db* db;
};
using Handler = InvokeReply (*)(const Call&);

// How a command runs. kPool: on the blocking pool, in its row's lane; kInline: on the
// delivering thread, only for what costs no more than a stat or a fixed answer; kTask: a
// database command (the database lane, and its failures in the database's words). Any may
// need the database. kJoins: the command only reads, so a call identical to the one waiting
// in its lane shares that one's answer.
enum CommandFlags : unsigned { kPool = 0, kInline = 1, kTask = 2, kNeedsDb = 4, kJoins = 8 };

// What a pooled command's lane is named after, read from its arguments when it is called.
enum class Lane : unsigned char {
  None,         // runs beside everything
  Repo,         // the repository `path`
  NewRepo,      // the repository `destinationParent`/`directoryName` about to be made
  Watch,        // the watch of `path`
  File,         // the file `relativePath` of `workspaceId`
  Attachments,  // the attachments (and .gitignore) of `workspaceId`
  Scrollback,   // the scrollback file of `paneId`
  Ports,        // the listing and stopping of developer ports
  Db,           // the database
};

struct CommandRow {
  std::string_view name;
  Handler run;
  unsigned flags = kPool;
  Lane lane = Lane::None;
};

// The rows of the source-control and the system groups; nullptr for a name of neither.
const CommandRow* find_git_command(std::string_view name);
const CommandRow* find_system_command(std::string_view name);

// Every name of the source-control and the system groups, in their tables' order.
std::vector<std::string_view> git_command_names();
std::vector<std::string_view> system_command_names();

// Reads one argument in the order of the command's table row; the first failure is the reply
// and the operation never runs.
#define CORVEL_ARG(var, expr) \
  auto var = (expr);          \
  if (!var) return error_reply(var.error());

}  // namespace corvel::app
