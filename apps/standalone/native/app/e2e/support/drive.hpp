#pragma once

// One test's drive of the real application: a function of the harness whose steps throw
// when what they wait for does not happen. The test then fails with the application's log,
// and the screen as it was is kept in e2e-failures/ under the test's working folder.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace corvel::e2e {

inline void drive(Harness& h, const std::function<void(Harness&)>& road) {
  try {
    road(h);
  } catch (const std::exception& e) {
    std::string shot;
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      std::error_code ec;
      fs::create_directories("e2e-failures", ec);
      const fs::path png =
          fs::absolute("e2e-failures", ec) / (std::string(info->test_suite_name()) + "." + info->name() + ".png");
      if (h.screenshot(png)) shot = "\nthe screen: " + png.string();
    }
    ADD_FAILURE() << e.what() << shot << "\n" << read_text(h.app_log());
  }
}

}  // namespace corvel::e2e
