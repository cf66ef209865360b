#pragma once

#include "core/base/ByteBuffer.hpp"
#include "core/direct/ConnectionEndpoint.hpp"

namespace kestrune::core {

// One server's answer: the mapped address it saw, and the transaction it answered.
struct STUNBindingResult {
  ConnectionEndpoint endpoint;
  Bytes transactionID;

  friend bool operator==(const STUNBindingResult&, const STUNBindingResult&) = default;
};

}  // namespace kestrune::core
