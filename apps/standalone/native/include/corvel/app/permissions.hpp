#pragma once

// The privacy permissions the about dialog shows (Accessibility, Full Disk Access) and the
// settings pane it sends the user to. The trust queries sit behind one small platform
// interface; Linux has no such trust, so its answer is "not trusted" and it never prompts.

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace corvel::app {

inline constexpr std::string_view kUnknownPrivacyPane = "Unknown privacy settings pane.";
inline constexpr std::string_view kOpenSettingsFailed = "Failed to open System Settings: ";
inline constexpr std::string_view kSettingsDidNotOpen = "System Settings did not open successfully.";
inline constexpr std::string_view kPrivacySettingsUrl = "x-apple.systempreferences:com.apple.preference.security?";
// The opener hands the address to a desktop handler and returns; a wait without a bound
// would hold the dispatcher's thread for as long as a hung handler lives.
inline constexpr std::chrono::milliseconds kOpenerLimit{10000};

class TrustPlatform {
 public:
  virtual ~TrustPlatform() = default;
  // Never prompts.
  virtual bool accessibility_trusted() const = 0;
  // May show the system's own prompt; answers the trust at the moment of the call.
  virtual bool request_accessibility_trust() const = 0;
};

// The trust of the platform this program was built for.
const TrustPlatform& native_trust_platform();

struct PermissionStatus {
  bool accessibility_trusted = false;
};
nlohmann::ordered_json to_json(const PermissionStatus& s);

PermissionStatus macos_permission_status(const TrustPlatform& platform = native_trust_platform());
bool macos_request_accessibility_permission(const TrustPlatform& platform = native_trust_platform());

// "full-disk-access" or "accessibility", byte for byte; the opener is found on PATH.
std::expected<void, std::string> macos_open_privacy_settings(std::string_view kind,
                                                             const std::string& opener = "xdg-open");

}  // namespace corvel::app
