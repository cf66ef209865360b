#include "platform/FramePacer.hpp"

#include <algorithm>

namespace kestrune {

FramePacer::FramePacer(int fps, Clock::time_point start)
    : interval_(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / std::max(fps, 1)))),
      pictureAt_(start),
      tickAt_(start) {}

FramePacer::Step FramePacer::step(Clock::time_point now) const {
  if (changed_) return now >= pictureAt_ ? Step::picture : Step::wait;
  return now >= tickAt_ ? Step::idle : Step::wait;
}

FramePacer::Clock::time_point FramePacer::wakeAt() const {
  return changed_ ? pictureAt_ : tickAt_;
}

void FramePacer::tookPicture(Clock::time_point now) {
  // The next slot, unless this picture came so late that the slot would
  // follow it at once: then half an interval after it.
  pictureAt_ = std::max(pictureAt_ + interval_, now + interval_ / 2);
  tickAt_ = now + interval_;
  changed_ = false;
}

void FramePacer::deliveredIdle(Clock::time_point now) {
  tickAt_ = now + interval_;
}

void FramePacer::pictureFailed(Clock::time_point now) {
  pictureAt_ = now + interval_;
  tickAt_ = now + interval_;
}

}  // namespace kestrune
