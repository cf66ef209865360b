#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/input/TextChunking.hpp"

// Typed text comes straight from the device: whatever bytes arrive, chunking
// must refuse or split them within the bounds and lose nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto chunks = kestrune::chunkTextForTyping(text, 1024, 20);
  if (!chunks) return 0;
  std::size_t total = 0;
  for (const auto& chunk : *chunks) {
    if (chunk.empty() || chunk.size() > 20) __builtin_trap();
    // A chunk never ends between the halves of a surrogate pair.
    if (chunk.back() >= 0xD800 && chunk.back() <= 0xDBFF) __builtin_trap();
    total += chunk.size();
  }
  if (total > 1024 || (total == 0) != text.empty()) __builtin_trap();
  return 0;
}
