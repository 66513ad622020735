#pragma once

// The narrow face of the window shell that plugins and the application's command handlers
// see. It carries no GTK type, so plugins build and test without a display; the GTK
// backend (corvel/shell/app.hpp) and test doubles implement `Host`.
//
// Threads: every member of `Host`, `ManagedState` and `Reply` may be used from any thread.
// Command handlers are called on the main thread and must return at once; slow work goes
// to a thread of the handler's own, which completes the call through its `Reply` later.

#include <corvel/base/json_text.hpp>

#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace corvel::shell {

using Json = nlohmann::json;

// The outcome of one command call: the JSON reply, or the error text the page's promise
// rejects with.
using CommandResult = std::expected<Json, std::string>;

// JSON text as it goes to the page; replies travel as text so a handler that writes its own
// JSON (keys in field order, a hand-written hot path) is passed through untouched.
using ReplyText = std::expected<std::string, std::string>;  // JSON text, or the error text

// Compact JSON text of `value`; invalid UTF-8 in strings becomes U+FFFD instead of failing.
inline std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Completes one command call. Call it exactly once, from any thread; later calls are
// ignored. A Reply dropped without being called answers "command dropped without a reply",
// so the page's promise never hangs.
class Reply {
 public:
  using Fn = std::function<void(ReplyText)>;

  Reply() = default;
  explicit Reply(Fn fn) : state_(std::make_shared<State>(std::move(fn))) {}

  void operator()(CommandResult result) const {
    if (!result) return error(std::move(result.error()));
    ok(std::move(*result));
  }
  void ok(const Json& value) const { complete(json_text(value)); }
  // `json` must be valid JSON text.
  void ok_text(std::string json) const { complete(std::move(json)); }
  void error(std::string text) const { complete(std::unexpected(std::move(text))); }

 private:
  void complete(ReplyText r) const {
    if (state_) state_->complete(std::move(r));
  }
  struct State {
    explicit State(Fn f) : fn(std::move(f)) {}
    ~State() {
      if (!done.exchange(true) && fn) fn(std::unexpected(std::string("command dropped without a reply")));
    }
    void complete(ReplyText result) {
      if (done.exchange(true)) return;
      Fn f = std::move(fn);
      if (f) f(std::move(result));
    }
    Fn fn;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// One call from the page. For a plugin command `name` is the part after "plugin:<plugin>|".
struct CommandCall {
  std::string name;
  Json args = Json::object();
  std::string window = "main";  // label of the calling window
  // The calling window's document: counts up from 1 each time a new document commits in
  // that window, so work started by a page can be told from work of the page after it.
  std::uint64_t page = 0;
};

// A new document committed in `window` (a first load, a reload, a navigation): every
// document of that window before `page` is gone, with all it had started.
using PageLoadFn = std::function<void(std::string_view window, std::uint64_t page)>;

// One value per type, reachable from any thread. Values are held by shared_ptr so a
// reader keeps its value alive however long its work runs.
class ManagedState {
 public:
  // Registers `value` as the state of type T. Returns false (and keeps the first value)
  // when a T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The registered T, or null.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // The registered T, or the error text a command replies when the state is missing.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> get(std::string_view type_name) const {
    if (auto v = try_get<T>()) return v;
    return std::unexpected("state not managed for field `" + std::string(type_name) + "`; use `manage` to register it");
  }

  // Drops every value (outside the lock, so a value's destructor may still use the Host).
  void clear() {
    std::unordered_map<std::type_index, std::any> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(values_);
    }
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> values_;
};

// The event-name rule: not empty, and every character an ASCII letter or digit or one of
// "-", "/", ":", "_". A name that breaks it is refused with kInvalidEventName.
inline constexpr std::string_view kInvalidEventName =
    "invalid event name: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed";
inline bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

class Host {
 public:
  virtual ~Host() = default;

  // Emits `event` with `payload` to every listener (all windows and native listeners).
  // Never blocks on the page: the event is queued and delivered on the main loop. Fails
  // only when the name breaks the event-name rule.
  virtual std::expected<void, std::string> emit(std::string_view event, Json payload) = 0;

  // Emits to the listeners of one window only.
  virtual std::expected<void, std::string> emit_to(std::string_view window, std::string_view event, Json payload) = 0;

  // Emits a payload given as JSON text, which the caller has checked (core::is_json_text).
  // With a `replaces` key, an undelivered event of the same name and key is dropped in
  // favour of this one: for events of which the page keeps only the newest (a session's
  // latest screen diff), so a page that falls behind skips the stale ones.
  virtual std::expected<void, std::string> emit_json_text(std::string_view event, std::string payload,
                                                          std::string_view replaces = {}) {
    (void)replaces;
    Json value = Json::parse(payload, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("emit_json_text: the payload is not JSON"));
    return emit(event, std::move(value));
  }

  // A byte stream for the page, such as a terminal's output. The payload is the JSON text
  // `head`, then `bytes` as a JSON array of numbers, then `tail`: for example head
  // `{"bytes":` and tail `,"type":"pty_data"}`. While the page is behind, a new emission
  // joins the newest undelivered event of the same name when that is a byte stream with the
  // same head and tail, so the page receives the same bytes, in order, in fewer and larger
  // events. Bytes the shell has to drop (its queue at its hard limit) are reported in their
  // place when `skip_tail` is given: the page then gets `head`, the number of bytes dropped
  // and `skip_tail` as one event. The caller vouches that head and tail make a JSON value
  // around an array, and head and skip tail one around a number.
  virtual std::expected<void, std::string> emit_bytes(std::string_view event, std::string_view head,
                                                      std::span<const std::uint8_t> bytes, std::string_view tail,
                                                      std::string_view skip_tail = {}) {
    (void)skip_tail;
    std::string text(head);
    core::append_json_byte_array(text, bytes);
    text += tail;
    Json payload = Json::parse(text, nullptr, false);
    if (payload.is_discarded()) return std::unexpected(std::string("emit_bytes: head and tail make no JSON value"));
    return emit(event, std::move(payload));
  }

  // False while the pages' undelivered events are over the limit at which wait_for_room
  // holds producers. A producer that must not wait (the reader of a peer that drops what a
  // slow reader misses) keeps its output itself until this turns true again.
  virtual bool has_room() const { return true; }

  // Holds the calling thread while the pages' undelivered events are over the shell's limit;
  // returns at once on the main thread, which delivers them, and once the shell is closing.
  // A producer that can wait (a terminal's output) calls it between emissions, so a page
  // that falls behind slows the producer down instead of growing the application's memory.
  virtual void wait_for_room() {}

  // The application's resource folder (shipped read-only files such as the shell
  // integration scripts); see the window shell's README for how it is found.
  virtual std::filesystem::path resource_dir() const = 0;

  // The application data folder (`$XDG_DATA_HOME/<identifier>` ...), created mode 0700.
  virtual std::filesystem::path data_dir() const = 0;

  // The application identifier, e.g. "com.tarvo.osmira".
  virtual std::string identifier() const = 0;

  virtual ManagedState& state() = 0;

  // Calls `fn` on the main thread whenever a window commits a new document, after the
  // commit has raised that window's page count. Register during setup; `fn` must return at
  // once. A host without pages never calls it.
  virtual void on_page_loaded(PageLoadFn fn) { (void)fn; }

  // The generated context's settings of plugin `name` (null when it has none) and the
  // application's version; a host without a context answers null and "".
  virtual Json plugin_config(std::string_view name) const {
    (void)name;
    return nullptr;
  }
  virtual std::string app_version() const { return {}; }
};

// A command handler: serves one call and completes it through `reply`, at once or later
// from any thread.
using CommandHandler = std::function<void(Host& host, CommandCall call, Reply reply)>;

// A plugin's setup step, run in registration order when the application is built (before
// any window exists). An error stops the build.
using SetupFn = std::function<std::expected<void, std::string>(Host& host)>;

// What a plugin registers: its name (the page calls "plugin:<name>|<command>"), its setup
// step and its command handler. Either may be empty.
struct PluginSpec {
  std::string name;
  SetupFn setup;
  CommandHandler handler;
  // Settings the shell's own plugins read (e.g. window-state's file name and flags).
  Json settings = Json::object();
};

}  // namespace corvel::shell
