#pragma once

namespace kestrune {

// Whether this computer has a usable network path right now: an interface
// that is up and a default route through it.
class NetworkPathChecking {
 public:
  virtual ~NetworkPathChecking() = default;
  virtual bool hasUsablePath() = 0;
};

}  // namespace kestrune
