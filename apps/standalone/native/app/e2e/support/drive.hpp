#pragma once

// One test's drive of the real application: a function of the harness whose steps throw
// when what they wait for does not happen. The test then fails with the application's log.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>

namespace corvel::e2e {

inline void drive(Harness& h, const std::function<void(Harness&)>& road) {
  try {
    road(h);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << read_text(h.app_log());
  }
}

}  // namespace corvel::e2e
