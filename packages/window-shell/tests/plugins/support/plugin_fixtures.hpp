#pragma once

// Fixtures of the shell plugins' tests: temporary folders, child programs (openssl, minisign),
// hand-made tar archives, libsodium-made minisign keys and signatures, and a Host double.

#include <corvel/shell/host.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvel::shell::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, std::string_view data, unsigned mode = 0644);
std::string read_file(const fs::path& p);

struct RunResult {
  int status = -1;     // exit status, or -1 when the program did not exit normally
  std::string output;  // standard output and error together
};
// Runs argv (found on PATH) to completion with the given extra environment entries.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Every file under `dir` with its contents ("d" for folders, "-> target" for links), for
// "nothing changed" checks.
std::string tree_listing(const fs::path& dir);

class TarWriter {
 public:
  void file(const std::string& name, std::string_view data, unsigned mode = 0644);
  void dir(const std::string& name);
  void symlink(const std::string& name, const std::string& target);
  void hardlink(const std::string& name, const std::string& target);
  void entry(char type, const std::string& name, std::string_view data = {}, const std::string& link = {});
  // A pax header naming the next entry.
  void pax_path(const std::string& path);
  std::string tar() const;  // with the two closing zero blocks
  std::string targz() const;

 private:
  std::string out_;
};

std::string gzip(std::string_view data);

struct SodiumKey {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  std::array<std::uint8_t, 8> key_id{};
};
SodiumKey sodium_key();
// The updater's public-key setting: base64 of a minisign public-key file.
std::string pubkey_setting(const SodiumKey& key);
std::string base64(std::string_view bytes);
// A minisign signature file of `data`: algorithm "ED" (prehashed) or "Ed".
std::string sign(const SodiumKey& key, std::string_view data, bool prehashed, const std::string& trusted_comment,
                 const std::string& algorithm = "");

// A Host for plugins without a window: managed state, settings and version as given.
class FakeHost : public Host {
 public:
  Json settings = Json::object();
  std::string version = "2.0.1";
  std::expected<void, std::string> emit(std::string_view, Json) override { return {}; }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view, Json) override { return {}; }
  fs::path resource_dir() const override { return {}; }
  fs::path data_dir() const override { return {}; }
  std::string identifier() const override { return "com.tarvo.osmira"; }
  ManagedState& state() override { return state_; }
  Json plugin_config(std::string_view name) const override {
    auto it = settings.find(std::string(name));
    return it == settings.end() ? Json() : *it;
  }
  std::string app_version() const override { return version; }

 private:
  ManagedState state_;
};

// Calls `handler` and waits (generously) for its reply.
ReplyText call_plugin(const PluginSpec& spec, Host& host, const std::string& command, Json args = Json::object());

}  // namespace corvel::shell::testing
