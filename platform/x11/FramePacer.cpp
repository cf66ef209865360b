/*
 * Keeps two deadlines, dueAt_ for pictures and tickAt_ for idle frames, and lets changed_ choose
 * between them. step() and wakeAt() must use the same limits, or the owner would wake and find
 * nothing to do.
 */
#include "platform/x11/FramePacer.hpp"

#include <algorithm>

namespace kestrune {

FramePacer::FramePacer(int fps, Clock::time_point start)
    : interval_(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / std::max(fps, 1)))),
      tolerance_(interval_),
      dueAt_(start),
      tickAt_(start) {}

FramePacer::Step FramePacer::step(Clock::time_point now) const {
  if (changed_) return now >= dueAt_ - tolerance_ ? Step::picture : Step::wait;
  return now >= tickAt_ ? Step::idle : Step::wait;
}

FramePacer::Clock::time_point FramePacer::wakeAt() const {
  return changed_ ? dueAt_ - tolerance_ : tickAt_;
}

void FramePacer::tookPicture(Clock::time_point now) {
  // With a 100 ms interval and a start at 0, pictures at 0 and 10 ms move this to 100 and 200, so
  // a third waits until 100 ms.
  dueAt_ = std::max(dueAt_, now) + interval_;
  tickAt_ = now + interval_;
  changed_ = false;
}

void FramePacer::deliveredIdle(Clock::time_point now) {
  tickAt_ = now + interval_;
}

void FramePacer::pictureFailed(Clock::time_point now) {
  // Adding the tolerance cancels the early allowance, so the retry comes a full interval from now.
  dueAt_ = now + interval_ + tolerance_;
  tickAt_ = now + interval_;
}

}  // namespace kestrune
