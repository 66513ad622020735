#pragma once

// The release manifest ("latest.json") the updater fetches, and the version order it uses.
//
//   {"version": "2.0.2", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...tar.gz", "signature": "<base64 of a minisign signature>"}}}

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::shell::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; a release has none
  std::string text;
};

// "1.2.3", "v1.2.3", "1.2.3-beta.1", "1.2.3+build" (build metadata is ignored).
std::expected<Version, std::string> parse_version(std::string_view text);
// Semantic-version precedence.
std::strong_ordering compare(const Version& a, const Version& b);

struct Release {
  Version version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
  std::string raw_json;
};

// The release for `target`; errors name what is missing or malformed.
std::expected<Release, std::string> parse_manifest(std::string_view json_text, std::string_view target);

}  // namespace corvel::shell::update
