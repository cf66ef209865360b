#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Crypto.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kestrune::core {

// One direction's ChaCha20-Poly1305 record key with its nonce prefix, keeping
// one cipher context for every record of the channel (a video frame is up to
// 1,907 records; a context per record would cost more than the cipher). The
// key is set up once; each record only loads its nonce, which resets the
// cipher and the authenticator. Switching between sealing and opening sets
// the key up again.
//
// Record: type (1), counter (8, big-endian), ciphertext, tag (16). The type and
// counter are the associated data; the nonce is the prefix and the counter.
class P2PRecordCipher {
 public:
  static constexpr std::size_t headBytes = 9;
  static constexpr std::size_t tagBytes = 16;
  static constexpr std::size_t overheadBytes = headBytes + tagBytes;

  P2PRecordCipher(const Crypto::SymmetricKey& key, const std::array<std::uint8_t, 4>& noncePrefix);
  ~P2PRecordCipher();
  P2PRecordCipher(const P2PRecordCipher&) = delete;
  P2PRecordCipher& operator=(const P2PRecordCipher&) = delete;

  // Appends the whole record for `plaintext` to `out`; false when the cipher
  // fails (then `out` is as it was).
  bool seal(std::uint8_t type, std::uint64_t counter, ByteView plaintext, Bytes& out);
  // Seals in place: `record` holds room for the head, then the plaintext of
  // `plaintextLength` bytes, then room for the tag; the plaintext becomes the
  // ciphertext. Saves a copy where the plaintext is put together in place.
  bool sealInPlace(std::uint8_t type, std::uint64_t counter, std::uint8_t* record,
                   std::size_t plaintextLength);
  // The counter of a record long enough to hold one.
  static std::optional<std::uint64_t> counterOf(ByteView record);
  // The plaintext of a record that authenticates under this key; nothing for a
  // short record or a failed tag.
  std::optional<Bytes> open(ByteView record);
  // The same, writing the plaintext to `plaintext` (room for the record's
  // length less overheadBytes) and returning its length. On a failed tag the
  // bytes written there are wiped.
  std::optional<std::size_t> open(ByteView record, std::uint8_t* plaintext);
  // Opens in place: the plaintext replaces the ciphertext, from `record` plus
  // headBytes. On a failed tag that part is wiped.
  std::optional<std::size_t> openInPlace(std::span<std::uint8_t> record);

 private:
  enum class Keyed : std::uint8_t { none, sealing, opening };

  void nonceFor(std::uint64_t counter, std::uint8_t* nonce) const;
  // Loads the nonce, and the key first when the context was keyed for the
  // other operation or not at all.
  bool begin(Keyed operation, const std::uint8_t* nonce);
  // Reads the tag after sealing, or sets the expected one before the end of opening.
  bool tag(std::uint8_t* bytes, bool set);

  Crypto::SymmetricKey key_;
  std::array<std::uint8_t, 4> prefix_;
  EVP_CIPHER_CTX* context_;
  Keyed keyed_ = Keyed::none;
};

}  // namespace kestrune::core
