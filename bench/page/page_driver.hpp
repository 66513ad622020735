#pragma once

// Drives the page of the real application the way a person does: a folder picked through the
// (scripted) system picker becomes the workspace, its first pane runs zsh through corveld, and
// keys go in as X key events. What a pane has drawn is read from its rows on screen.

#include "harness.hpp"

#include <string>

namespace corvel::bench {

using corvel::e2e::Harness;
using corvel::e2e::json;
namespace fs = std::filesystem;

// The text of the first pane's drawn rows, one line per row (a page expression).
extern const char* kRows;

double wall_ms();
double percentile(std::vector<double> v, double p);
std::string load_average();

// Opens `folder` as the current workspace through the picker and waits for its first pane's
// prompt to be drawn. Answers the prompt line as drawn.
std::string open_workspace(Harness& h, const fs::path& folder);

// The drawn rows of the first pane.
std::vector<std::string> rows(Harness& h);
// The last row with something on it.
std::string last_drawn_line(Harness& h);

// Whether the application's web process composites (its threaded compositor runs).
bool web_process_composites(Harness& h);

// Installs `window.__benchTerm()`, which finds the first pane's emulator through the view that
// holds it, so page script can count what it is given and start a peer emulator like it.
void install_emulator_lookup(Harness& h);

// A text of printable lines, the same bytes in C++ and in page script (`window.__benchText`).
// Line i: "L" + i as 8 digits + " " + the first 30 + i % 90 characters of kAlphabet.
std::string bench_text(std::size_t bytes, std::size_t* lines);
void install_bench_text(Harness& h);

}  // namespace corvel::bench
