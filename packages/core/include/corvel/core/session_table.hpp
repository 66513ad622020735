#pragma once

// The live sessions of one owner (the daemon, or the application's in-process fallback) by
// their id. Lookups share the lock, changes take it alone. A session is handed out as a
// shared pointer, so a caller may use it after the lock is gone (a write that blocks on a
// shell that reads no input must not hold back the kill that ends it) and after the table has
// let it go.

#include <corvel/core/records.hpp>
#include <corvel/core/session_id.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvel::core {

// "session not found: SessionId(<id>)"
inline std::string session_not_found_text(const SessionId& id) {
  return CoreError::session_not_found(id).to_string();
}

template <typename S>
class SessionTable {
 public:
  using Ptr = std::shared_ptr<S>;

  // Puts `session` under `id`, in place of any session there.
  void insert(const SessionId& id, Ptr session) {
    std::unique_lock lk(mu_);
    map_.insert_or_assign(id, std::move(session));
  }

  std::expected<Ptr, std::string> find(const SessionId& id) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::unexpected(session_not_found_text(id));
    return it->second;
  }

  // Runs `fn(session)` with the table's lock shared, so the session stays in the table until
  // `fn` returns; for short calls only. Answers what `fn` answers (an expected with a string
  // error), or the not-found error.
  template <typename Fn>
  auto with(const SessionId& id, Fn&& fn) const -> decltype(fn(std::declval<S&>())) {
    std::shared_lock lk(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::unexpected(session_not_found_text(id));
    return fn(*it->second);
  }

  bool contains(const SessionId& id) const {
    std::shared_lock lk(mu_);
    return map_.contains(id);
  }

  // Takes the session out of the table; null when it was not there.
  Ptr remove(const SessionId& id) {
    std::unique_lock lk(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    Ptr out = std::move(it->second);
    map_.erase(it);
    return out;
  }

  // Every session at one moment; the table keeps them.
  std::vector<Ptr> snapshot() const {
    std::shared_lock lk(mu_);
    std::vector<Ptr> out;
    out.reserve(map_.size());
    for (const auto& [id, s] : map_) out.push_back(s);
    return out;
  }

  // Every session, and the table is left empty: no new lookup reaches any of them.
  std::vector<Ptr> take_all() {
    std::unique_lock lk(mu_);
    std::vector<Ptr> out;
    out.reserve(map_.size());
    for (auto& [id, s] : map_) out.push_back(std::move(s));
    map_.clear();
    return out;
  }

  std::size_t size() const {
    std::shared_lock lk(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<SessionId, Ptr> map_;
};

}  // namespace corvel::core
