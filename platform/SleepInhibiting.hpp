#pragma once

#include <memory>
#include <string>

namespace kestrune {

// Keeps the display and the system from idling to sleep while a token lives.
class SleepInhibiting {
 public:
  class Token {
   public:
    virtual ~Token() = default;
  };

  virtual ~SleepInhibiting() = default;
  // None when the system grants no inhibition; nothing is then held.
  virtual std::unique_ptr<Token> begin(const std::string& reason) = 0;
};

}  // namespace kestrune
