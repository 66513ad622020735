/*
 * Answers the permission commands through a TrustPlatform, which on Linux refuses everything, and
 * opens a privacy settings pane by running an opener program. The status and request functions
 * only ask the platform they are given, so another implementation can stand in for the native one.
 */
#include <corvel/app/permissions.hpp>

#include <corvel/app/proc.hpp>

#include <optional>

namespace corvel::app {
namespace {

// Linux grants no per-application accessibility trust and has no prompt for it.
class NoTrustPlatform final : public TrustPlatform {
 public:
  bool accessibility_trusted() const override { return false; }
  bool request_accessibility_trust() const override { return false; }
};

// An unlisted kind gives none, which the caller turns into an error before any program starts.
std::optional<std::string_view> pane_anchor(std::string_view kind) {
  if (kind == "full-disk-access") return "Privacy_AllFiles";
  if (kind == "accessibility") return "Privacy_Accessibility";
  return std::nullopt;
}

}  // namespace

const TrustPlatform& native_trust_platform() {
  static const NoTrustPlatform platform;
  return platform;
}

// Only accessibility_trusted comes from the status; the other two values are fixed.
nlohmann::ordered_json to_json(const PermissionStatus& s) {
  nlohmann::ordered_json j;
  j["platform"] = "macos";
  j["accessibility_trusted"] = s.accessibility_trusted;
  j["full_disk_access_can_prompt"] = false;
  return j;
}

PermissionStatus macos_permission_status(const TrustPlatform& platform) {
  return PermissionStatus{platform.accessibility_trusted()};
}

bool macos_request_accessibility_permission(const TrustPlatform& platform) {
  return platform.request_accessibility_trust();
}

std::expected<void, std::string> macos_open_privacy_settings(std::string_view kind, const std::string& opener) {
  auto anchor = pane_anchor(kind);
  if (!anchor) return std::unexpected(std::string(kUnknownPrivacyPane));
  proc::Command cmd(opener, {std::string(kPrivacySettingsUrl) + std::string(*anchor)});
  auto out = proc::run(cmd, proc::RunOptions{.limit = kOpenerLimit});
  // An error here means the opener could not be started or waited for; one that ran but did not
  // succeed is reported separately below.
  if (out.error) return std::unexpected(std::string(kOpenSettingsFailed) + *out.error);
  if (!out.success()) return std::unexpected(std::string(kSettingsDidNotOpen));
  return {};
}

}  // namespace corvel::app
