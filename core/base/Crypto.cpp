/*
 * Wraps OpenSSL for random numbers, hashing, key derivation and authenticated encryption. Sealing
 * and opening share one context builder and one layout, with the nonce in front and the tag at the
 * end. The sealing overload without a nonce draws one from randomBytes and hands it to the
 * overload that takes one. A failing generator or a message that does not authenticate comes back
 * as a value, while a bad length argument or a failing HMAC, HKDF or sealing call throws. Cipher
 * and derivation contexts belong to a unique_ptr, so they are freed on early returns and throws
 * too.
 */
#include "core/base/Crypto.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kestrune::core::Crypto {

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// OpenSSL wants a non-null pointer even for an empty buffer.
const std::uint8_t* pointer(ByteView bytes) {
  static const std::uint8_t empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

// Initialises in two passes: the first selects cipher and direction, which lets the nonce length
// be set before the second supplies key and nonce. `encrypt` has to give the same direction in
// both. Throws instead of returning an unusable context, for opening as well as sealing.
CipherContext newChaChaContext(const SymmetricKey& key, ByteView nonce, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw std::bad_alloc();
  const int ok = encrypt
                     ? EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr)
                     : EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  if (ok != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
          1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 is not available");
  }
  return context;
}

}  // namespace

Expected<Bytes, ConnectError> randomBytes(std::size_t count) {
  Bytes out(count);
  // A count of zero yields an empty buffer without asking the generator.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    return Unexpected{ConnectError::randomFailure()};
  }
  return out;
}

std::optional<std::uint64_t> randomUInt64() {
  std::array<std::uint8_t, sizeof(std::uint64_t)> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  std::uint64_t value = 0;
  // Folds the bytes in with the first as the most significant: 0x01 then 0x02 gives 0x0102.
  for (const auto byte : bytes) value = value << 8 | byte;
  return value;
}

Digest sha256(ByteView message) {
  Digest out{};
  SHA256(pointer(message), message.size(), out.data());
  return out;
}

Digest hmacSHA256(ByteView key, ByteView message) {
  Digest out{};
  unsigned int length = 0;
  // HMAC reports the code's length through `length`; anything but the 32 bytes of a Digest counts
  // as a failure.
  if (HMAC(EVP_sha256(), pointer(key), static_cast<int>(key.size()), pointer(message), message.size(),
           out.data(), &length) == nullptr ||
      length != out.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
  // HKDF numbers its output blocks with a single byte, so 255 blocks of 32 bytes, 8160 in all, is
  // the most it can give.
  if (length == 0 || length > 255 * sha256Bytes) throw std::invalid_argument("HKDF output length");
  std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  Bytes out(length);
  std::size_t outLength = length;
  // The order matters: derive_init comes before the parameters, and the derivation runs last. The
  // || chain stops at the first failure. `outLength` goes in as the room available and comes back
  // as the bytes written.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(context.get(), pointer(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), pointer(inputKeyMaterial),
                                 static_cast<int>(inputKeyMaterial.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), pointer(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(context.get(), out.data(), &outLength) != 1 || outLength != length) {
    throw std::runtime_error("HKDF-SHA256 failed");
  }
  return out;
}

SymmetricKey hkdfSHA256Key(ByteView inputKeyMaterial, ByteView salt, ByteView info) {
  // Asks for exactly the key's size, so the copy below fills the array with nothing left over.
  const Bytes derived = hkdfSHA256(inputKeyMaterial, salt, info, chaChaKeyBytes);
  SymmetricKey key{};
  std::copy(derived.begin(), derived.end(), key.begin());
  return key;
}

Bytes chaChaPolySeal(const SymmetricKey& key, ByteView nonce, ByteView plaintext, ByteView associatedData) {
  if (nonce.size() != chaChaNonceBytes) throw std::invalid_argument("ChaCha20-Poly1305 nonce length");
  CipherContext context = newChaChaContext(key, nonce, true);
  // Sized once for all three parts. A 5-byte plaintext takes 33 bytes: nonce at 0 to 11,
  // ciphertext at 12 to 16, tag at 17 to 32.
  Bytes out(chaChaOverheadBytes + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int length = 0;
  // A null output pointer marks the input as associated data: covered by the tag but not written
  // to the result. It has to be fed before the plaintext.
  if (!associatedData.empty() && EVP_EncryptUpdate(context.get(), nullptr, &length, associatedData.data(),
                                                   static_cast<int>(associatedData.size())) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 failed");
  }
  std::uint8_t* cipher = out.data() + chaChaNonceBytes;
  if (!plaintext.empty() && EVP_EncryptUpdate(context.get(), cipher, &length, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 failed");
  }
  // The tag exists only once the final call has run, so it is fetched afterwards and written right
  // behind the ciphertext.
  if (EVP_EncryptFinal_ex(context.get(), cipher + plaintext.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(chaChaTagBytes),
                          cipher + plaintext.size()) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 failed");
  }
  return out;
}

std::optional<Bytes> chaChaPolySeal(const SymmetricKey& key, ByteView plaintext, ByteView associatedData) {
  auto nonce = randomBytes(chaChaNonceBytes);
  if (!nonce) return std::nullopt;
  return chaChaPolySeal(key, *nonce, plaintext, associatedData);
}

std::optional<Bytes> chaChaPolyOpen(const SymmetricKey& key, ByteView combined, ByteView associatedData) {
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes is still valid: a sealed
  // empty plaintext, with `cipherLength` 0.
  if (combined.size() < chaChaOverheadBytes) return std::nullopt;
  const ByteView nonce = combined.first(chaChaNonceBytes);
  const std::size_t cipherLength = combined.size() - chaChaOverheadBytes;
  const ByteView cipher = combined.subspan(chaChaNonceBytes, cipherLength);
  // Copied because the control call that sets the tag takes a non-const pointer, while `combined`
  // is read-only.
  Bytes tag(combined.end() - chaChaTagBytes, combined.end());
  CipherContext context = newChaChaContext(key, nonce, false);
  Bytes plain(cipherLength);
  int length = 0;
  if (!associatedData.empty() && EVP_DecryptUpdate(context.get(), nullptr, &length, associatedData.data(),
                                                   static_cast<int>(associatedData.size())) != 1) {
    return std::nullopt;
  }
  if (!cipher.empty() && EVP_DecryptUpdate(context.get(), plain.data(), &length, cipher.data(),
                                           static_cast<int>(cipher.size())) != 1) {
    return std::nullopt;
  }
  // The final call checks the tag, which must be set before it. Until then `plain` holds
  // unauthenticated bytes, so on a mismatch they are erased and never reach the caller.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(chaChaTagBytes),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain.data() + plain.size(), &length) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without their pointers, which may be null, being passed on.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrune::core::Crypto
