#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// Key material: bytes that are overwritten with zeros before their memory is
// given back (on destruction, on assignment of another value and on clear),
// so that a secret does not linger in freed heap memory. Reads as the plain
// byte buffer it holds, so code that only looks at a secret takes it as it
// takes any bytes; a copy made that way is ordinary memory again.
class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes over the buffer: the caller's vector is left empty, not copied.
  SecretBytes(Bytes&& bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(const Bytes& bytes) : bytes_(bytes) {}
  SecretBytes(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}
  SecretBytes(std::size_t count, std::uint8_t value) : bytes_(count, value) {}
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  operator const Bytes&() const { return bytes_; }
  operator ByteView() const { return bytes_; }
  const Bytes& bytes() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  Bytes::const_iterator begin() const { return bytes_.begin(); }
  Bytes::const_iterator end() const { return bytes_.end(); }
  // Zeros the bytes and leaves the secret empty.
  void clear();

  // In constant time for equal lengths.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  Bytes bytes_;
};

// Overwrites a buffer that held secret text or bytes, in a way the compiler
// cannot leave out, and empties it.
void wipe(std::string& text);
void wipe(Bytes& bytes);

// Wipes a buffer when the scope ends, however it ends.
template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(buffer_); }

 private:
  Buffer& buffer_;
};

}  // namespace kestrune::core
