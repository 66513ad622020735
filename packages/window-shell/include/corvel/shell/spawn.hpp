#pragma once

// Starting a desktop helper (xdg-open) without a shell and without waiting for it.

#include <expected>
#include <string>
#include <vector>

namespace corvel::shell {

// Starts argv[0] (found through PATH) with the caller's standard streams, default signal
// dispositions, an empty signal mask and no other descriptors; a background thread reaps it.
// The error is the system's description of why it could not start. `extra_env` ("NAME=value")
// is added to this process's environment, replacing entries of the same name.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& extra_env = {});

}  // namespace corvel::shell
