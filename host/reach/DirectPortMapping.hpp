#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "core/direct/ConnectionEndpoint.hpp"

namespace kestrune {

// What the router port mapper reports about the listener's port.
struct DirectMappingStatus {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct Mapped {
    core::ConnectionEndpoint endpoint;
    friend bool operator==(const Mapped&, const Mapped&) = default;
  };
  struct Unavailable {
    std::string text;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<Idle, Checking, Mapped, Unavailable> value;

  static DirectMappingStatus idle() { return {Idle{}}; }
  static DirectMappingStatus checking() { return {Checking{}}; }
  static DirectMappingStatus mapped(core::ConnectionEndpoint endpoint) {
    return {Mapped{std::move(endpoint)}};
  }
  static DirectMappingStatus unavailable(std::string text) { return {Unavailable{std::move(text)}}; }

  friend bool operator==(const DirectMappingStatus&, const DirectMappingStatus&) = default;
};

// Asks the home router to forward the listener's TCP port. Statuses arrive on
// the main thread through onChange.
class DirectPortMapping {
 public:
  virtual ~DirectPortMapping() = default;

  std::function<void(const DirectMappingStatus&)> onChange;

  virtual void start(std::uint16_t port) = 0;
  virtual void stop() = 0;
  // Whether what stop sent to remove the mapping is still on its way to the
  // router: a process that ends meanwhile would leave the mapping up to its lease.
  virtual bool isReleasing() const { return false; }
};

}  // namespace kestrune
