#include "core/p2p/P2PRecordCipher.hpp"

#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace kestrune::core {

P2PRecordCipher::P2PRecordCipher(const Crypto::SymmetricKey& key,
                                 const std::array<std::uint8_t, 4>& noncePrefix)
    : key_(key), prefix_(noncePrefix), context_(EVP_CIPHER_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

P2PRecordCipher::~P2PRecordCipher() {
  EVP_CIPHER_CTX_free(context_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

void P2PRecordCipher::nonceFor(std::uint64_t counter, std::uint8_t* nonce) const {
  std::copy(prefix_.begin(), prefix_.end(), nonce);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
}

bool P2PRecordCipher::seal(std::uint8_t type, std::uint64_t counter, ByteView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + overheadBytes + plaintext.size());
  std::uint8_t* head = out.data() + start;
  head[0] = type;
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  std::uint8_t nonce[12];
  nonceFor(counter, nonce);
  std::uint8_t* cipher = head + headBytes;
  int length = 0;
  const bool sealed =
      EVP_EncryptInit_ex(context_, EVP_chacha20_poly1305(), nullptr, key_.data(), nonce) == 1 &&
      EVP_EncryptUpdate(context_, nullptr, &length, head, static_cast<int>(headBytes)) == 1 &&
      (plaintext.empty() || EVP_EncryptUpdate(context_, cipher, &length, plaintext.data(),
                                              static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(context_, cipher + plaintext.size(), &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagBytes),
                          cipher + plaintext.size()) == 1;
  if (!sealed) out.resize(start);
  return sealed;
}

std::optional<std::uint64_t> P2PRecordCipher::counterOf(ByteView record) {
  if (record.size() < overheadBytes) return std::nullopt;
  return readUInt64BigEndian(1, record);
}

std::optional<Bytes> P2PRecordCipher::open(ByteView record) {
  if (record.size() < overheadBytes) return std::nullopt;
  const std::uint64_t counter = readUInt64BigEndian(1, record);
  std::uint8_t nonce[12];
  nonceFor(counter, nonce);
  const std::size_t cipherLength = record.size() - overheadBytes;
  const std::uint8_t* cipher = record.data() + headBytes;
  std::uint8_t tag[tagBytes];
  std::copy(record.end() - tagBytes, record.end(), tag);
  Bytes plain(cipherLength);
  int length = 0;
  const bool opened =
      EVP_DecryptInit_ex(context_, EVP_chacha20_poly1305(), nullptr, key_.data(), nonce) == 1 &&
      EVP_DecryptUpdate(context_, nullptr, &length, record.data(), static_cast<int>(headBytes)) == 1 &&
      (cipherLength == 0 ||
       EVP_DecryptUpdate(context_, plain.data(), &length, cipher, static_cast<int>(cipherLength)) == 1) &&
      EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagBytes), tag) == 1 &&
      EVP_DecryptFinal_ex(context_, plain.data() + plain.size(), &length) == 1;
  if (!opened) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace kestrune::core
