/*
 * Finds one sink's block in the text `pactl` prints and reads the configured figure from its
 * latency line.
 */
#include "tests/support/interop/SinkLatency.hpp"

#include <sstream>

#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune::test {

std::optional<double> configuredSinkLatency(const std::string& sink) {
  std::istringstream lines(ChildProcess::outputOf("LC_ALL=C pactl list sinks 2>/dev/null"));
  bool inSink = false;
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::string text = line.substr(start);
    // A sink's name line comes before its latency line, so each name switches the match on or off
    // for the lines after it.
    if (text.rfind("Name: ", 0) == 0) inSink = text.substr(6) == sink;
    if (!inSink || text.rfind("Latency:", 0) != 0) continue;
    const auto configured = text.find("configured ");
    if (configured == std::string::npos) return std::nullopt;
    // Skips the 11 characters of "configured "; stod stops at the unit, so "configured 20000 usec"
    // gives 20000.
    return std::stod(text.substr(configured + 11));
  }
  return std::nullopt;
}

}  // namespace kestrune::test
