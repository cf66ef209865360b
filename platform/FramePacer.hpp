#pragma once

#include <chrono>

namespace kestrune {

// When a screen stream takes its frames. A picture is taken as soon as the
// screen has changed, not at the next tick of a clock of its own: a scene
// that paints at the stream's own rate would otherwise be sampled on a beat,
// each tick landing just before or just after one of its updates, and two
// updates would fall between two ticks whenever the phases meet. Pictures
// follow the screen at no more than fps a second on average: each takes a
// slot of 1/fps, and one that came late may be followed by the next after
// half an interval, so a jittery scene at the stream's rate loses nothing,
// while over any stretch no more than one picture above the rate is taken.
// While nothing changes, an idle frame goes out once an interval (and the
// owner looks at the pointer then). Plain state: the owner passes the time.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { wait, picture, idle };

  FramePacer(int fps, Clock::time_point start);

  // The screen changed (damage, the pointer, a new set of excluded windows).
  void changed() { changed_ = true; }
  bool hasChange() const { return changed_; }

  // What to do at `now`; `wait` means sleep until wakeAt() or the next event.
  Step step(Clock::time_point now) const;
  Clock::time_point wakeAt() const;
  // Whether an interval passed without a frame: the owner looks at what no
  // event announces (the pointer) before asking step().
  bool tickDue(Clock::time_point now) const { return now >= tickAt_; }

  void tookPicture(Clock::time_point now);
  void deliveredIdle(Clock::time_point now);
  // The picture could not be taken: the change stays, tried again a slot later.
  void pictureFailed(Clock::time_point now);

  Clock::duration interval() const { return interval_; }

 private:
  Clock::duration interval_;
  Clock::time_point pictureAt_;
  Clock::time_point tickAt_;
  bool changed_ = true;
};

}  // namespace kestrune
