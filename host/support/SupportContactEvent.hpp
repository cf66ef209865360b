#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune {

// What the support page reports through its script message handler.
struct SupportContactEvent {
  struct Ready {
    std::string appId;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Submitted {
    std::string inquiryId;
    std::string category;
    friend bool operator==(const Submitted&, const Submitted&) = default;
  };
  struct NetworkError {
    std::string reason;
    friend bool operator==(const NetworkError&, const NetworkError&) = default;
  };
  std::variant<Ready, Submitted, NetworkError> value;

  // The handler name the page posts to.
  static constexpr std::string_view handlerName = "ombrelSupport";
  // A message body larger than this (as JSON text) is refused before it is
  // parsed; so is one with a text value longer than maximumValueBytes.
  static constexpr std::size_t maximumMessageBytes = 16 * 1024;
  static constexpr std::size_t maximumValueBytes = 1024;

  // The event a script message carries: `body` is the message body as JSON
  // text. None for another handler name, an oversized or malformed body, a
  // body that is not an object, a "type" that is not text or not one of
  // "ready", "submitted", "network_error". A value of the wrong kind counts
  // as missing and takes its default.
  static std::optional<SupportContactEvent> fromScriptMessage(std::string_view name, std::string_view body);

  friend bool operator==(const SupportContactEvent&, const SupportContactEvent&) = default;
};

}  // namespace kestrune
