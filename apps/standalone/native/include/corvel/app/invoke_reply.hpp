#pragma once

// What one command call answers and how the answer travels back: the window shell's reply
// road or a test's promise, called once, from whichever thread finished the command.

#include <functional>
#include <string>

namespace corvel::app {

// `json` is compact JSON text: the result on success, the error text as a JSON string on
// failure.
struct InvokeReply {
  bool ok = false;
  std::string json;

  friend bool operator==(const InvokeReply&, const InvokeReply&) = default;
};

using ReplyFn = std::move_only_function<void(InvokeReply)>;

}  // namespace corvel::app
