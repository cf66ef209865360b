#pragma once

// The anchor the channel benches print their figures beside: one core sealing
// blocks with ChaCha20-Poly1305 through OpenSSL's EVP interface, a reused
// context, a fresh nonce set per block and a short additional-data prefix, as
// a record layer does. A channel can at best approach this figure; how close it
// gets is what the benches tell, whatever the machine.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <vector>

#include <openssl/evp.h>

namespace kestrune::bench {

struct AeadRate {
  double megabytesPerSecond = 0;
  double megabytesPerCpuSecond = 0;  // on the sealing thread alone, whatever else runs on the machine
};

inline double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seals `block`-byte blocks for about `duration` on the calling thread.
inline AeadRate aeadRate(std::chrono::milliseconds duration, std::size_t block = 16 * 1024) {
  using Clock = std::chrono::steady_clock;
  // The 13 bytes a TLS 1.2 record authenticates beside its plaintext.
  constexpr int kAdditionalBytes = 13;
  std::vector<unsigned char> key(32, 7), nonce(12, 1), additional(kAdditionalBytes, 9), input(block, 3),
      output(block + 16), tag(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  std::size_t bytes = 0;
  const auto start = Clock::now();
  const double cpuStart = threadCpuSeconds();
  while (Clock::now() - start < duration) {
    for (int i = 0; i < 64; ++i) {
      int length = 0;
      ++nonce[0];
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
      EVP_EncryptUpdate(ctx, nullptr, &length, additional.data(), kAdditionalBytes);
      EVP_EncryptUpdate(ctx, output.data(), &length, input.data(), static_cast<int>(input.size()));
      EVP_EncryptFinal_ex(ctx, output.data() + length, &length);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
      bytes += input.size();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpuSeconds = threadCpuSeconds() - cpuStart;
  EVP_CIPHER_CTX_free(ctx);
  return {static_cast<double>(bytes) / seconds / 1e6,
          cpuSeconds > 0 ? static_cast<double>(bytes) / cpuSeconds / 1e6 : 0};
}

}  // namespace kestrune::bench
