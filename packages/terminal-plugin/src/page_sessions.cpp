/*
 * Ties each session to the window and page number that spawned it, so that loading a newer page
 * hands back the sessions that older pages of that window left behind.
 */
#include <corvel/plugin/page_sessions.hpp>

namespace corvel::plugin {

bool PageSessions::spawned(const std::string& window, std::uint64_t page, const SessionId& id) {
  std::lock_guard lock(mu_);
  auto it = current_.find(window);
  // A spawn may finish after its page was replaced: with page 5 current, page 4 is refused and not
  // recorded.
  if (it != current_.end() && it->second > page) return false;
  owners_[id] = Owner{window, page};
  return true;
}

void PageSessions::forget(const SessionId& id) {
  std::lock_guard lock(mu_);
  owners_.erase(id);
}

std::vector<SessionId> PageSessions::page_loaded(std::string_view window, std::uint64_t page) {
  std::vector<SessionId> gone;
  std::lock_guard lock(mu_);
  auto it = current_.find(window);
  if (it == current_.end())
    current_.emplace(std::string(window), page);
  else if (it->second < page)
    it->second = page;
  for (auto o = owners_.begin(); o != owners_.end();) {
    if (o->second.window == window && o->second.page < page) {
      gone.push_back(o->first);
      o = owners_.erase(o);
    } else {
      ++o;
    }
  }
  return gone;
}

}  // namespace corvel::plugin
