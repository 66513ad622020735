/*
 * Restarts the running program by launching its executable again with the same arguments and then
 * ending this process. InstalledProgram::current takes the snapshot that start_program later uses,
 * and the plugin's handler ties launch, reply and exit together in that order.
 */
#include <corvel/shell/process_plugin.hpp>

#include <corvel/shell/spawn.hpp>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace corvel::shell {

InstalledProgram InstalledProgram::current() {
  InstalledProgram p;
  std::error_code ec;
  // Best read early: once the running file has been deleted, Linux appends " (deleted)" to this
  // link. On failure the path stays empty, which start_program refuses.
  p.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  bool first = true;
  // Each argument ends in a NUL, so "app\0\0x\0" yields "" and "x": the program name is skipped
  // and empty arguments survive.
  while (start < all.size()) {
    auto nul = all.find('\0', start);
    if (nul == std::string::npos) nul = all.size();
    if (!first) p.args.push_back(all.substr(start, nul - start));
    first = false;
    start = nul + 1;
  }
  return p;
}

std::expected<void, std::string> start_program(const InstalledProgram& program) {
  if (program.executable.empty()) return std::unexpected(std::string("the installed executable is unknown"));
  // An absolute path, so PATH plays no part in which program starts.
  std::vector<std::string> argv{std::filesystem::absolute(program.executable).string()};
  argv.insert(argv.end(), program.args.begin(), program.args.end());
  // The extra environment entry carries the id of this process, which is still running at this
  // point.
  return spawn_detached(argv, {std::string(kRestartOfEnv) + "=" + std::to_string(getpid())});
}

PluginSpec process_plugin_spec(InstalledProgram program, std::function<void(int)> exit_process) {
  PluginSpec spec;
  spec.name = "process";
  spec.handler = [program = std::move(program), exit_process = std::move(exit_process)](Host&, CommandCall call,
                                                                                        Reply reply) {
    if (call.name != "restart") return reply.error("command plugin:process|" + call.name + " not found");
    // If the launch fails, the error is reported and this process keeps running. On success the
    // reply goes out before exit_process, after which nothing more can be counted on to run.
    if (auto started = start_program(program); !started)
      return reply.error("cannot restart " + program.executable.string() + ": " + started.error());
    reply.ok(nullptr);
    exit_process(0);
  };
  return spec;
}

}  // namespace corvel::shell
