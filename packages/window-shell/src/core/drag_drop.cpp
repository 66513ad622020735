/*
 * Turns a dragged URI list into local paths, and pointer signals into the drag events sent to the
 * page. DragTracker is a state machine: motion() starts a drag and data() completes the enter with
 * its paths; drop() likewise only records the drop until data() brings them. A leave is held back
 * until leave_settled(), so that a motion or drop in between can cancel it.
 */
#include <corvel/shell/drag_drop.hpp>

#include <corvel/base/util.hpp>

#include <cmath>

namespace corvel::shell {

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list.remove_prefix(nl == std::string_view::npos ? list.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    constexpr std::string_view kFile = "file://";
    if (line.size() < kFile.size()) continue;
    std::string scheme(line.substr(0, kFile.size()));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != kFile) continue;
    line.remove_prefix(kFile.size());
    auto slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view host = line.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;  // another machine's file is no path here
    std::string_view path = line.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    std::string decoded = core::percent_decode(path);
    // An encoded %00 would end the path early in any call that takes a C string.
    if (decoded.find('\0') != std::string::npos) continue;
    out.push_back(std::move(decoded));
  }
  return out;
}

bool DragTracker::motion(double x, double y, int scale, std::vector<DragEvent>& out) {
  // Scaled before rounding, so 10.4 at scale 2 becomes 21, not 20.
  x_ = std::lround(x * scale);
  y_ = std::lround(y * scale);
  switch (phase_) {
    case Phase::Idle:
      phase_ = Phase::Entering;
      // True is returned only here, when a new drag begins; no event goes out until data()
      // supplies the paths.
      return true;
    case Phase::Leaving:  // the pointer came back before the leave settled
      phase_ = Phase::Inside;
      [[fallthrough]];
    case Phase::Inside:
      out.push_back({kDragOver, Json{{"position", position()}}});
      return false;
    case Phase::Entering:
    case Phase::Dropping:
      return false;
  }
  return false;
}

// Paths arriving in any phase but Entering or Dropping are ignored, so repeated data does not
// repeat an event.
void DragTracker::data(std::vector<std::string> paths, std::vector<DragEvent>& out) {
  if (phase_ == Phase::Entering) {
    phase_ = Phase::Inside;
    out.push_back({kDragEnter, Json{{"paths", std::move(paths)}, {"position", position()}}});
  } else if (phase_ == Phase::Dropping) {
    phase_ = Phase::Idle;
    out.push_back({kDragDrop, Json{{"paths", std::move(paths)}, {"position", position()}}});
  }
}

void DragTracker::leave() {
  // A leave after a drop changes nothing; otherwise data() would find the wrong phase and the drop
  // would be lost.
  if (phase_ == Phase::Inside || phase_ == Phase::Entering) phase_ = Phase::Leaving;
}

void DragTracker::leave_settled(std::vector<DragEvent>& out) {
  if (phase_ != Phase::Leaving) return;
  phase_ = Phase::Idle;
  out.push_back({kDragLeave, nullptr});
}

void DragTracker::drop(double x, double y, int scale) {
  x_ = std::lround(x * scale);
  y_ = std::lround(y * scale);
  phase_ = Phase::Dropping;
}

}  // namespace corvel::shell
