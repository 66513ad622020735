#include <corvel/shell/updater.hpp>

#include <corvel/shell/minisign.hpp>
#include <corvel/shell/update_install.hpp>

#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvel::shell::update {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The trusted comment is signed together with the archive, so it is what ties the archive
// to a version: without this, an older signed archive could be offered as a newer release.
// One word of it ("2.0.2", or "version:2.0.2") must be the offered version.
std::expected<void, std::string> comment_names(std::string_view comment, const Version& offered) {
  std::size_t start = 0;
  while (start < comment.size()) {
    auto end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view word = comment.substr(start, end - start);
    start = end + 1;
    for (std::string_view key : {"version:", "version="})
      if (word.starts_with(key)) word.remove_prefix(key.size());
    auto v = parse_version(word);
    if (v && compare(*v, offered) == std::strong_ordering::equal) return {};
  }
  return std::unexpected("the signed archive is not version " + offered.text + " (its trusted comment says \"" +
                         std::string(comment) + "\")");
}

// Releases offered by `check`, by the id the page passes back; each keeps its verified
// archive between download and install.
struct UpdaterState {
  explicit UpdaterState(UpdaterConfig c) : updater(std::move(c)) {}
  Updater updater;
  std::mutex mu;
  std::uint64_t next_rid = 1;
  struct Offer {
    Release release;
    std::shared_ptr<const std::string> archive;
  };
  std::map<std::uint64_t, Offer> offers;
  // One check at a time, answered to every call that asked meanwhile; one download or
  // install at a time, so archives of 512 MiB cannot pile up.
  std::vector<Reply> check_waiters;
  bool checking = false;
  bool installing = false;
};

}  // namespace

std::expected<UpdaterConfig, std::string> config_from_settings(const Json& settings, std::string current_version,
                                                               std::filesystem::path executable) {
  if (!settings.is_object()) return std::unexpected(std::string("the updater has no settings"));
  if (settings.contains("active") && settings["active"] == false)
    return std::unexpected(std::string("the updater is not active"));
  UpdaterConfig c;
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string())
    return std::unexpected(std::string("the updater has no endpoint"));
  c.endpoint = (*endpoints)[0].get<std::string>();
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string())
    return std::unexpected(std::string("the updater has no public key"));
  c.pubkey = pubkey->get<std::string>();
  c.current_version = std::move(current_version);
  c.executable = std::move(executable);
  return c;
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
  auto current = parse_version(config_.current_version);
  if (!current) return std::unexpected(current.error());
  FetchOptions opts{config_.max_manifest_bytes, config_.manifest_timeout, 5, config_.extra_ca_file};
  auto text = https_get(config_.endpoint, opts);
  if (!text) return std::unexpected(text.error());
  auto release = parse_manifest(*text, config_.target);
  if (!release) return std::unexpected(release.error());
  if (compare(release->version, *current) != std::strong_ordering::greater) return std::nullopt;
  return std::optional<Release>(std::move(*release));
}

std::expected<std::string, std::string> Updater::download(const Release& release) const {
  // The key and the signature are read before a byte is fetched, so a malformed one costs
  // no download.
  auto key = minisign::parse_public_key(config_.pubkey);
  if (!key) return std::unexpected(key.error());
  auto sig = minisign::parse_signature(release.signature);
  if (!sig) return std::unexpected(sig.error());
  FetchOptions opts{config_.max_archive_bytes, config_.archive_timeout, 5, config_.extra_ca_file};
  auto archive = https_get(release.url, opts);
  if (!archive) return std::unexpected(archive.error());
  if (auto ok = minisign::verify(*key, *sig, bytes_of(*archive)); !ok) return std::unexpected(ok.error());
  if (auto named = comment_names(sig->trusted_comment, release.version); !named) return std::unexpected(named.error());
  return archive;
}

std::expected<void, std::string> Updater::install(std::string_view archive) const {
  auto prefix = owned_prefix_of(config_.executable);
  if (!prefix) return std::unexpected(prefix.error());
  return install_archive(*prefix, bytes_of(archive));
}

PluginSpec updater_plugin_spec(std::filesystem::path executable, Json settings) {
  PluginSpec spec;
  spec.name = "updater";
  spec.settings = settings;
  spec.setup = [executable, settings](Host& host) -> std::expected<void, std::string> {
    auto config = config_from_settings(host.plugin_config("updater"), host.app_version(), executable);
    if (!config) {
      // Without settings the plugin stays registered and answers every call with the reason.
      std::cerr << "[corvel] updater disabled: " << config.error() << std::endl;
      return {};
    }
    // A test build names its loopback authority; until a test has made it there is none.
    if (settings.contains("extra_ca_file") && settings["extra_ca_file"].is_string()) {
      std::error_code ec;
      std::string ca = settings["extra_ca_file"].get<std::string>();
      if (std::filesystem::is_regular_file(ca, ec)) config->extra_ca_file = ca;
    }
    host.state().manage(std::make_shared<UpdaterState>(std::move(*config)));
    return {};
  };
  spec.handler = [](Host& host, CommandCall call, Reply reply) {
    auto state = host.state().try_get<UpdaterState>();
    if (!state) return reply.error(std::string(kFailedPrefix) + "the updater is not configured");
    const std::string& cmd = call.name;
    if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install")
      return reply.error("command plugin:updater|" + cmd + " not found");
    std::uint64_t rid =
        call.args.contains("rid") && call.args["rid"].is_number_unsigned() ? call.args["rid"].get<std::uint64_t>() : 0;
    // Network and disk work leaves the main thread; the reply comes from the worker.
    if (cmd == "check") {
      {
        std::lock_guard lock(state->mu);
        state->check_waiters.push_back(reply);
        if (std::exchange(state->checking, true)) return;
      }
      std::thread([state] {
        auto found = state->updater.check();
        std::expected<std::string, std::string> answer = std::string("null");
        if (!found) answer = std::unexpected(std::string(kFailedPrefix) + found.error());
        std::vector<Reply> waiters;
        std::lock_guard lock(state->mu);
        if (found && *found) {
          const Release& r = **found;
          std::uint64_t id = state->next_rid++;
          state->offers[id] = {r, nullptr};
          nlohmann::ordered_json out;
          out["rid"] = id;
          out["version"] = r.version.text;
          out["currentVersion"] = state->updater.config().current_version;
          out["date"] = r.pub_date;
          out["body"] = r.notes;
          out["rawJson"] = nlohmann::ordered_json::parse(r.raw_json, nullptr, false);
          answer = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        }
        waiters.swap(state->check_waiters);
        state->checking = false;
        for (auto& w : waiters) answer ? w.ok_text(*answer) : w.error(answer.error());
      }).detach();
      return;
    }
    auto fail = [reply](const std::string& why) { reply.error(std::string(kFailedPrefix) + why); };
    UpdaterState::Offer offer;
    std::uint64_t id = rid;
    {
      std::lock_guard lock(state->mu);
      // Without an id the newest offer is meant.
      if (id == 0 && !state->offers.empty()) id = state->offers.rbegin()->first;
      auto it = state->offers.find(id);
      if (it == state->offers.end()) return fail("no update was offered by a check");
      if (state->installing) return fail("an update is already being downloaded or installed");
      state->installing = true;
      offer = it->second;
    }
    std::thread([state, cmd, id, offer, fail, reply]() mutable {
      struct Done {
        UpdaterState& s;
        ~Done() {
          std::lock_guard lock(s.mu);
          s.installing = false;
        }
      } done{*state};
      // Refused before a byte is fetched: a program the updater may not replace.
      if (auto owned = owned_prefix_of(state->updater.config().executable); !owned) return fail(owned.error());
      if (cmd == "download" || cmd == "download_and_install") {
        auto archive = state->updater.download(offer.release);
        if (!archive) return fail(archive.error());
        offer.archive = std::make_shared<const std::string>(std::move(*archive));
        std::lock_guard lock(state->mu);
        // Only the newest download is kept.
        for (auto& [k, o] : state->offers) o.archive = k == id ? offer.archive : nullptr;
      }
      if (cmd == "install" || cmd == "download_and_install") {
        if (!offer.archive) return fail("the update has not been downloaded");
        if (auto ok = state->updater.install(*offer.archive); !ok) return fail(ok.error());
        std::lock_guard lock(state->mu);
        if (auto it = state->offers.find(id); it != state->offers.end()) it->second.archive = nullptr;
      }
      reply.ok(nullptr);
    }).detach();
  };
  return spec;
}

}  // namespace corvel::shell::update
