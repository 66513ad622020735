/*
 * Turns version strings and a JSON release manifest into values that can be compared and
 * downloaded from. parse_manifest sends the manifest's version through parse_version, and the
 * fields that fills are what compare later orders, so a version that cannot be ordered never ends
 * up in a Release. Bad input comes back as an error string, and nothing is remembered between
 * calls.
 */
#include <corvel/shell/update_manifest.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace corvel::shell::update {
namespace {

// The 19-digit limit keeps the loop from overflowing: 9999999999999999999 still fits in 64 bits,
// while a 20-digit number may not.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;  // no leading zeros
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and empty input gives one empty piece;
// refusing them is left to the caller. The views point into the text behind s and must not outlive
// it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  Version v;
  v.text = std::string(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata has to go before the dash search, because it may hold a hyphen itself:
  // "1.0.0+a-b" has no pre-release part.
  text = text.substr(0, text.find('+'));
  auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  auto nums = split(core, '.');
  if (nums.size() != 3) return std::unexpected("not a semantic version: " + v.text);
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = numeric(nums[i]);
    if (!n) return std::unexpected("not a semantic version: " + v.text);
    *fields[i] = *n;
  }
  if (dash != std::string_view::npos) {
    // A dash with nothing after it, as in "1.0.0-", yields one empty identifier and is refused.
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
          }))
        return std::unexpected("not a semantic version: " + v.text);
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// The text field plays no part, so "v1.2.0" and "1.2.0+b7" compare equal.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release sorts before its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    // Comparing as numbers puts "rc.2" before "rc.10", which a text comparison would reverse.
    auto na = numeric(a.pre[i]), nb = numeric(b.pre[i]);
    if (na && nb) {
      if (auto c = *na <=> *nb; c != 0) return c;
    } else if (na || nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers sort first
    } else if (auto c = a.pre[i].compare(b.pre[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal the shorter list sorts first: "1.0.0-rc" before
  // "1.0.0-rc.1".
  return a.pre.size() <=> b.pre.size();
}

std::expected<Release, std::string> parse_manifest(std::string_view json_text, std::string_view target) {
  // The false turns parse exceptions off; malformed text gives a discarded value instead.
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected(std::string("the release manifest is not a JSON object"));
  // A key of the wrong type counts as missing, so a numeric "notes" becomes an empty string, while
  // a numeric "version" fails the whole manifest.
  auto text = [&](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(j, "version");
  if (!version) return std::unexpected(std::string("the release manifest has no version"));
  auto parsed = parse_version(*version);
  if (!parsed) return std::unexpected(parsed.error());
  Release r;
  r.version = std::move(*parsed);
  r.notes = text(j, "notes").value_or("");
  r.pub_date = text(j, "pub_date").value_or("");
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object())
    return std::unexpected(std::string("the release manifest has no platforms"));
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected("the release manifest has no entry for " + std::string(target));
  auto url = text(*entry, "url");
  auto signature = text(*entry, "signature");
  if (!url || !signature)
    return std::unexpected("the release manifest's " + std::string(target) + " entry needs url and signature");
  r.url = *url;
  r.signature = *signature;
  r.raw_json = std::string(json_text);
  return r;
}

}  // namespace corvel::shell::update
