#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// Padded standard base64 without line breaks.
std::string base64Encode(ByteView bytes);
// Strict: only the standard alphabet, length a multiple of 4, correct padding,
// zero bits after the last symbol. Anything else is refused.
std::optional<Bytes> base64Decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding.
std::string base64UrlEncodeUnpadded(ByteView bytes);
// Refuses padding, the standard "+" and "/", and a length of 1 modulo 4.
std::optional<Bytes> base64UrlDecodeUnpadded(std::string_view text);

}  // namespace kestrune::core
