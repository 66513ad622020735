#pragma once

// The form every group of the dispatcher's commands takes: one row a command, with its name,
// its handler and how it runs. The dispatcher walks the groups' tables; a new command is one
// row in its group.

#include <corvel/app/app_state.hpp>
#include <corvel/app/args.hpp>
#include <corvel/app/dispatcher.hpp>

#include <string_view>

namespace corvel::app {

// What a command's handler gets: its argument reader, the application's state and, for the
// commands whose row asks for it, the database (looked up before any argument is read).
struct Call {
  const ArgReader& a;
  AppState& state;
  Db* db;
};
using Handler = InvokeReply (*)(const Call&);

// How a command runs: inline on the delivering thread, or as a task of the blocking pool.
// Either may need the database.
enum CommandFlags : unsigned { kInline = 0, kTask = 1, kNeedsDb = 2 };

struct CommandRow {
  std::string_view name;
  Handler run;
  unsigned flags = kInline;
};

// The rows of the source-control and the system groups; nullptr for a name of neither.
const CommandRow* find_git_command(std::string_view name);
const CommandRow* find_system_command(std::string_view name);

// Reads one argument in the order of the command's table row; the first failure is the reply
// and the operation never runs.
#define CORVEL_ARG(var, expr) \
  auto var = (expr);          \
  if (!var) return error_reply(var.error());

}  // namespace corvel::app
