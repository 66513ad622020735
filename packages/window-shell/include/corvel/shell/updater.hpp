#pragma once

// The updater plugin ("updater"): check, download, install and download_and_install against
// the endpoint and public key of the generated context's updater settings.
//
//   check                 -> null, or {rid, version, currentVersion, date, body, rawJson}
//   download {rid}        -> null once the archive is downloaded and its signature checked
//   install {rid}         -> null once the downloaded archive replaced the install folder
//   download_and_install {rid}
//
// Every failure answers "Update failed: " and the reason; nothing is extracted before the
// signature is checked, and a failed install leaves the installed version in place.

#include <corvel/shell/host.hpp>
#include <corvel/shell/https_fetch.hpp>
#include <corvel/shell/update_manifest.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace corvel::shell::update {

inline constexpr std::string_view kLinuxTarget = "linux-x86_64";
inline constexpr std::string_view kFailedPrefix = "Update failed: ";

struct UpdaterConfig {
  std::string endpoint;
  std::string pubkey;
  std::string current_version;
  std::string target = std::string(kLinuxTarget);
  std::filesystem::path executable;  // the installed path of the running program
  std::string extra_ca_file;         // test builds only
  std::size_t max_manifest_bytes = 1 << 20;
  std::size_t max_archive_bytes = std::size_t(512) << 20;
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds archive_timeout{600'000};
};

// Reads "endpoints", "pubkey" and "active" from the updater's settings; errors say what is missing.
std::expected<UpdaterConfig, std::string> config_from_settings(const Json& settings, std::string current_version,
                                                               std::filesystem::path executable);

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // The release when it is strictly newer than the running version, else nullopt.
  std::expected<std::optional<Release>, std::string> check() const;
  // The archive's bytes, returned only after its signature checked out.
  std::expected<std::string, std::string> download(const Release& release) const;
  std::expected<void, std::string> install(std::string_view archive) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
};

// The plugin: `settings` may carry "extra_ca_file" (test builds). The context's updater
// settings and version are read through the Host when the plugin is set up.
PluginSpec updater_plugin_spec(std::filesystem::path executable, Json settings = Json::object());

}  // namespace corvel::shell::update
