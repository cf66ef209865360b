/*
 * Keeps emptied buffers on a mutex-guarded stack, so that take returns the most recently given one
 * with its capacity intact.
 */
#include "core/p2p/P2PFrameBufferPool.hpp"

namespace kestrune::core {

Bytes P2PFrameBufferPool::take() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  Bytes buffer = std::move(spares_.back());
  spares_.pop_back();
  return buffer;
}

void P2PFrameBufferPool::give(Bytes buffer) {
  // A buffer without memory would fill a slot and save nothing.
  if (buffer.capacity() == 0) return;
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (spares_.size() < maximumSpares) spares_.push_back(std::move(buffer));
}

}  // namespace kestrune::core
