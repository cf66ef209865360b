#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// A few spare frame-sized buffers handed between threads. A video frame is up
// to 2 MiB; fresh memory of that size costs the kernel a page fault per 4 KiB
// on first touch, which cost more than sealing the frame, so the buffer of a
// frame that has gone out (or been delivered) is kept for the next one.
class P2PFrameBufferPool {
 public:
  // Spares kept at most; more are freed.
  static constexpr std::size_t maximumSpares = 2;

  // A spare (empty, with its capacity), or a new empty buffer.
  Bytes take();
  // Keeps `buffer` as a spare unless enough are kept already.
  void give(Bytes buffer);

 private:
  std::mutex mutex_;
  std::vector<Bytes> spares_;
};

}  // namespace kestrune::core
