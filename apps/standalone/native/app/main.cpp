/*
 * Enters run(), which ends the process itself through std::exit.
 */
#include <corvel/standalone/startup.hpp>

int main() {
  corvel::app::run();
}
