#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::core::aaceld {

// MSB-first bit writer into a caller-owned buffer. Writing past the end is refused and
// remembered, so a frame that does not fit is detected once, at the end.
class AACELDBitWriter {
 public:
  AACELDBitWriter(std::uint8_t* data, std::size_t capacity) : data_(data), capacity_(capacity) {}

  void put(std::uint32_t value, int bits) {
    if (bits == 0) return;
    if (overflow_ || bitCount_ + static_cast<std::size_t>(bits) > capacity_ * 8) {
      overflow_ = true;
      return;
    }
    accumulator_ = (accumulator_ << bits) | (value & ((1ull << bits) - 1));
    pending_ += bits;
    bitCount_ += static_cast<std::size_t>(bits);
    while (pending_ >= 8) {
      pending_ -= 8;
      data_[byteCount_++] = static_cast<std::uint8_t>(accumulator_ >> pending_);
    }
  }

  // Pads the last byte with zero bits; returns the byte count.
  std::size_t finish() {
    if (pending_ > 0 && !overflow_) {
      data_[byteCount_++] = static_cast<std::uint8_t>(accumulator_ << (8 - pending_));
      pending_ = 0;
    }
    return byteCount_;
  }

  std::size_t bitCount() const { return bitCount_; }
  bool overflowed() const { return overflow_; }

 private:
  std::uint8_t* data_;
  std::size_t capacity_;
  std::size_t byteCount_ = 0;
  std::size_t bitCount_ = 0;
  std::uint64_t accumulator_ = 0;
  int pending_ = 0;
  bool overflow_ = false;
};

}  // namespace kestrune::core::aaceld
