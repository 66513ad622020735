#pragma once

// Native file drags over a window become four page events:
//   "corvel:drag:enter" {paths, position}   "corvel:drag:over" {position}
//   "corvel:drag:drop"  {paths, position}   "corvel:drag:leave" null
// Positions are physical pixels from the web view's top-left corner. GTK-free, so the order
// of the toolkit's signals (which sends a leave before every drop) is tested without a display.

#include <corvel/shell/host.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::shell {

inline constexpr std::string_view kDragEnter = "corvel:drag:enter";
inline constexpr std::string_view kDragOver = "corvel:drag:over";
inline constexpr std::string_view kDragDrop = "corvel:drag:drop";
inline constexpr std::string_view kDragLeave = "corvel:drag:leave";

// The local paths of a text/uri-list: file:// URIs (empty host or "localhost") percent-decoded;
// comments, other schemes and other hosts are left out.
std::vector<std::string> paths_from_uri_list(std::string_view list);

struct DragEvent {
  std::string_view name;
  Json payload;
};

// Follows one window's drag signals. The toolkit's order: motion (repeatedly), then leave, and
// for a drop a leave followed by drop; the file list arrives asynchronously after a request.
class DragTracker {
 public:
  // A pointer motion at logical (x, y); `scale` turns it into physical pixels. Answers whether
  // the file list must be requested (first motion of a drag).
  bool motion(double x, double y, int scale, std::vector<DragEvent>& out);
  // The list requested by motion() or drop() arrived.
  void data(std::vector<std::string> paths, std::vector<DragEvent>& out);
  // The toolkit's leave; reported only by leave_settled() unless a drop follows.
  void leave();
  // Called once the main loop is idle after a leave: a leave not followed by a drop is real.
  void leave_settled(std::vector<DragEvent>& out);
  // The drop at (x, y); the file list is requested again and reported through data().
  void drop(double x, double y, int scale);

 private:
  enum class Phase { Idle, Entering, Inside, Leaving, Dropping };
  Phase phase_ = Phase::Idle;
  long x_ = 0, y_ = 0;
  Json position() const { return Json{{"x", x_}, {"y", y_}}; }
};

}  // namespace corvel::shell
