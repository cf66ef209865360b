#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/protocol/ConnectError.hpp"

namespace kestrune::core {

// The few primitives the sealed formats of this library are built from, over
// OpenSSL's EVP interface. Every function is a pure function of its inputs
// (randomBytes and the sealing nonce aside) and safe on any thread.
namespace Crypto {

inline constexpr std::size_t sha256Bytes = 32;
inline constexpr std::size_t chaChaKeyBytes = 32;
inline constexpr std::size_t chaChaNonceBytes = 12;
inline constexpr std::size_t chaChaTagBytes = 16;
// Nonce and tag around the ciphertext of the combined form.
inline constexpr std::size_t chaChaOverheadBytes = chaChaNonceBytes + chaChaTagBytes;

using Digest = std::array<std::uint8_t, sha256Bytes>;
using SymmetricKey = std::array<std::uint8_t, chaChaKeyBytes>;

// Bytes from the OS generator; randomFailure when it fails.
Expected<Bytes, ConnectError> randomBytes(std::size_t count);
// A number from the OS generator, for choices a peer must not be able to
// foresee from the ones it has seen; nothing when the generator fails.
std::optional<std::uint64_t> randomUInt64();

Digest sha256(ByteView message);
// HMAC-SHA256; any key length, the empty key included.
Digest hmacSHA256(ByteView key, ByteView message);
// HKDF-SHA256 (RFC 5869, extract then expand); `length` at most 255 * 32.
Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);
SymmetricKey hkdfSHA256Key(ByteView inputKeyMaterial, ByteView salt, ByteView info);

// ChaCha20-Poly1305 (RFC 8439) in the combined form: nonce, ciphertext, tag.
// Seal with a fresh random nonce; nothing when the generator fails.
std::optional<Bytes> chaChaPolySeal(const SymmetricKey& key, ByteView plaintext, ByteView associatedData);
// Seal with a given nonce (exactly 12 bytes); for formats that count their nonces.
Bytes chaChaPolySeal(const SymmetricKey& key, ByteView nonce, ByteView plaintext, ByteView associatedData);
// Nothing when the combined form is too short or does not authenticate.
std::optional<Bytes> chaChaPolyOpen(const SymmetricKey& key, ByteView combined, ByteView associatedData);

// Compares in time that depends only on the lengths.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace Crypto

}  // namespace kestrune::core
