/*
 * Seals and opens single records with ChaCha20-Poly1305 through one reused OpenSSL context. Both
 * directions take the same path: nonceFor builds the 12-byte nonce, begin loads it, the 9 head
 * bytes go in as associated data, the text runs through the cipher, and the tag is read out or
 * checked. The forms that work on vectors wrap the ones that work on raw memory. Context and
 * keyed_ are shared by sealing and opening, so calls on one object must not overlap. The caller
 * picks the counters and must not seal two records with the same one under one key and prefix.
 */
#include "core/p2p/P2PRecordCipher.hpp"

#include <new>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace kestrune::core {

P2PRecordCipher::P2PRecordCipher(const Crypto::SymmetricKey& key,
                                 const std::array<std::uint8_t, 4>& noncePrefix)
    : key_(key), prefix_(noncePrefix), context_(EVP_CIPHER_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

P2PRecordCipher::~P2PRecordCipher() {
  EVP_CIPHER_CTX_free(context_);
  // OPENSSL_cleanse rather than memset, which the optimizer may drop for memory that is about to
  // die.
  OPENSSL_cleanse(key_.data(), key_.size());
}

void P2PRecordCipher::nonceFor(std::uint64_t counter, std::uint8_t* nonce) const {
  std::copy(prefix_.begin(), prefix_.end(), nonce);
  // Big-endian, as in the record head: counter 0x0102 puts 1 in nonce[10], 2 in nonce[11] and
  // zeros in nonce[4] to nonce[9].
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
}

bool P2PRecordCipher::begin(Keyed operation, const std::uint8_t* nonce) {
  const int encrypt = operation == Keyed::sealing ? 1 : 0;
  if (keyed_ == operation) {
    if (EVP_CipherInit_ex(context_, nullptr, nullptr, nullptr, nonce, encrypt) == 1) return true;
  } else if (EVP_CipherInit_ex(context_, EVP_chacha20_poly1305(), nullptr, key_.data(), nonce, encrypt) ==
             1) {
    keyed_ = operation;
    return true;
  }
  // After a failure the context's state is unknown, so the next call goes through the full set-up
  // with cipher and key.
  keyed_ = Keyed::none;
  return false;
}

bool P2PRecordCipher::tag(std::uint8_t* bytes, bool set) {
  // The parameter form: the control-code form costs a translation into it on
  // every record.
  OSSL_PARAM parameters[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, bytes, tagBytes),
                             OSSL_PARAM_construct_end()};
  return (set ? EVP_CIPHER_CTX_set_params(context_, parameters)
              : EVP_CIPHER_CTX_get_params(context_, parameters)) == 1;
}

bool P2PRecordCipher::seal(std::uint8_t type, std::uint64_t counter, ByteView plaintext, Bytes& out) {
  // The resize below may move the buffer, so the plaintext must not be a view into `out`.
  const std::size_t start = out.size();
  out.resize(start + overheadBytes + plaintext.size());
  std::uint8_t* record = out.data() + start;
  if (!plaintext.empty()) std::copy(plaintext.begin(), plaintext.end(), record + headBytes);
  const bool sealed = sealInPlace(type, counter, record, plaintext.size());
  if (!sealed) out.resize(start);
  return sealed;
}

bool P2PRecordCipher::sealInPlace(std::uint8_t type, std::uint64_t counter, std::uint8_t* record,
                                  std::size_t plaintextLength) {
  record[0] = type;
  for (int i = 0; i < 8; ++i) record[1 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  std::uint8_t nonce[12];
  nonceFor(counter, nonce);
  std::uint8_t* text = record + headBytes;
  int length = 0;
  // A null output pointer marks the head as associated data, which has to go in before the text.
  // With 100 bytes of plaintext the text starts at 9, the tag at 109, and the record is 125 bytes
  // long.
  const bool sealed =
      begin(Keyed::sealing, nonce) &&
      EVP_EncryptUpdate(context_, nullptr, &length, record, static_cast<int>(headBytes)) == 1 &&
      (plaintextLength == 0 ||
       EVP_EncryptUpdate(context_, text, &length, text, static_cast<int>(plaintextLength)) == 1) &&
      EVP_EncryptFinal_ex(context_, text + plaintextLength, &length) == 1 &&
      tag(text + plaintextLength, false);
  // Neither the plaintext nor a part-sealed text may go out.
  if (!sealed) OPENSSL_cleanse(text, plaintextLength + tagBytes);
  return sealed;
}

std::optional<std::uint64_t> P2PRecordCipher::counterOf(ByteView record) {
  if (record.size() < overheadBytes) return std::nullopt;
  // Skips the type byte. Nothing has been authenticated here: the counter is only a claim until
  // open succeeds.
  return readUInt64BigEndian(1, record);
}

std::optional<Bytes> P2PRecordCipher::open(ByteView record) {
  if (record.size() < overheadBytes) return std::nullopt;
  Bytes plain(record.size() - overheadBytes);
  if (!open(record, plain.data())) return std::nullopt;
  return plain;
}

std::optional<std::size_t> P2PRecordCipher::open(ByteView record, std::uint8_t* plain) {
  if (record.size() < overheadBytes) return std::nullopt;
  const std::uint64_t counter = readUInt64BigEndian(1, record);
  std::uint8_t nonce[12];
  nonceFor(counter, nonce);
  const std::size_t cipherLength = record.size() - overheadBytes;
  const std::uint8_t* cipher = record.data() + headBytes;
  std::uint8_t tag[tagBytes];
  // Copied because the parameter that carries the tag takes a mutable pointer, while the record is
  // a read-only view.
  std::copy(record.end() - tagBytes, record.end(), tag);
  int length = 0;
  const bool opened =
      begin(Keyed::opening, nonce) &&
      EVP_DecryptUpdate(context_, nullptr, &length, record.data(), static_cast<int>(headBytes)) == 1 &&
      (cipherLength == 0 ||
       EVP_DecryptUpdate(context_, plain, &length, cipher, static_cast<int>(cipherLength)) == 1) &&
      this->tag(tag, true) && EVP_DecryptFinal_ex(context_, plain + cipherLength, &length) == 1;
  // The cipher writes plaintext before the final call compares the tags, so a refused record has
  // already left bytes in `plain`.
  if (!opened) {
    if (cipherLength > 0) OPENSSL_cleanse(plain, cipherLength);
    return std::nullopt;
  }
  // May be 0 for a record without text, so callers must test the optional and not the length.
  return cipherLength;
}

std::optional<std::size_t> P2PRecordCipher::openInPlace(std::span<std::uint8_t> record) {
  if (record.size() < overheadBytes) return std::nullopt;
  return open(record, record.data() + headBytes);
}

}  // namespace kestrune::core
