/*
 * Maps each Tailscale command to its arguments and its time limit.
 */
#include "platform/TailscaleCommandRunning.hpp"

namespace kestrune {

std::vector<std::string> tailscaleArguments(TailscaleCommand command) {
  switch (command) {
    case TailscaleCommand::status:
      return {"status", "--json", "--peers=false"};
    case TailscaleCommand::up:
      return {"up"};
  }
  // Reached only by a value that is no named enumerator.
  return {};
}

double tailscaleTimeout(TailscaleCommand command) {
  return command == TailscaleCommand::up ? 10.0 : 3.0;
}

}  // namespace kestrune
