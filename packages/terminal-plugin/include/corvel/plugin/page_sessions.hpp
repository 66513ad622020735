#pragma once

// Which document of which window started each session. A page that is reloaded runs no
// close sequence, and the page after it never learns the old session ids, so the shells
// the old page started would run on unseen (with whatever they hold, such as a dev
// server's port). The plugin therefore ends them when their window commits a new document.

#include <corvel/core/records.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvel::plugin {

using core::SessionId;

class PageSessions {
 public:
  // Records that the document `page` of `window` started `id`. False when that document is
  // already gone (its window committed a newer one while the spawn ran): the caller ends
  // the session at once, nobody will ever see it.
  bool spawned(const std::string& window, std::uint64_t page, const SessionId& id);

  // The session ended (the page killed it); it is no longer the page's to clean up.
  void forget(const SessionId& id);

  // `window` committed its document `page`: returns the sessions of its earlier documents,
  // which are forgotten here and are the caller's to kill.
  std::vector<SessionId> page_loaded(std::string_view window, std::uint64_t page);

 private:
  struct Owner {
    std::string window;
    std::uint64_t page = 0;
  };
  std::mutex mu_;
  std::unordered_map<SessionId, Owner> owners_;
  std::map<std::string, std::uint64_t, std::less<>> current_;  // newest document per window
};

}  // namespace corvel::plugin
