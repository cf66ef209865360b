#include <cstddef>
#include <cstdint>

#include "core/protocol/Message.hpp"

// The control-message reader on hostile text; whatever it accepts must write
// back and read again as the same message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::core;
  const auto message = Message::decode(ByteView(data, size));
  if (!message) return 0;
  const auto encoded = message->encode();
  if (!encoded) __builtin_trap();
  const auto again = Message::decode(*encoded);
  if (!again || !(*again == *message)) __builtin_trap();
  return 0;
}
