#pragma once

// Tests wait for the event or marker a step stands for, never for a fixed time: a loaded
// machine, or a sanitized build, takes what it takes. The deadline is only where waiting
// longer stops making sense, so it is generous.

#include <chrono>
#include <thread>

namespace corvel::testkit {

// How long to wait for something that takes milliseconds on an idle machine.
inline constexpr std::chrono::seconds kPatience{30};

// Looks at `pred` every `poll` until it holds or `deadline` has passed; the last look is at or
// after the deadline, so a condition that came true just in time still counts.
template <typename Pred, typename Clock, typename Dur>
bool wait_until(Pred&& pred, std::chrono::time_point<Clock, Dur> deadline,
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(10)) {
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

template <typename Pred, typename Rep, typename Period>
bool wait_until(Pred&& pred, std::chrono::duration<Rep, Period> limit,
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(10)) {
  return wait_until(pred, std::chrono::steady_clock::now() + limit, poll);
}

}  // namespace corvel::testkit
