#pragma once

#include <chrono>

namespace kestrune {

// When a screen stream takes its frames. A picture is taken as soon as the
// screen has changed, not at the next tick of a clock of its own: a scene
// that paints at the stream's own rate would otherwise be sampled on a beat,
// each tick landing just before or just after one of its updates, and two
// updates would fall between two ticks whenever the phases meet. Pictures
// follow the screen at no more than fps a second on average, by a token
// bucket that holds two (a virtual schedule: each picture is due 1/fps after
// the later of its predecessor's due time and its own, and may come up to an
// interval early). A scene at the stream's rate that comes late or in a short
// burst after a stall thus loses nothing, the schedule follows the scene's
// phase instead of holding each update back to a grid of its own, and over
// any stretch no more than two pictures above the rate are taken: what the
// encoder can hold, one frame in it and one waiting. While nothing changes, an
// idle frame goes out once an interval (and the owner looks at the pointer
// then). Plain state: the owner passes the time.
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
  // How early a picture may come before it is due: one interval, a bucket of two.
  Clock::duration tolerance_;
  // When the next picture is due on the schedule.
  Clock::time_point dueAt_;
  Clock::time_point tickAt_;
  bool changed_ = true;
};

}  // namespace kestrune
