#pragma once

#include <functional>
#include <string>

#include "platform/AudioSampleBuffer.hpp"

namespace kestrune {

// The sound the desktop plays, as a stream of buffers for a capture run.
class SystemAudioSource {
 public:
  using BufferHandler = std::function<void(const AudioSampleBuffer&)>;
  // The sound server ended the recording by itself (it went away, the stream
  // failed); the text says why. Not called after stop().
  using EndHandler = std::function<void(const std::string& reason)>;

  virtual ~SystemAudioSource() = default;

  // Starts recording; every buffer and the end notice arrive on the main queue,
  // in order, until stop(). Never waits for the sound server; false when it is
  // known to be unreachable, so a run can go on without sound. A running
  // recording is stopped first. The recording is asked for at once, even
  // while the source waits between recordings the server refused.
  virtual bool start(BufferHandler onBuffer, EndHandler onEnded) = 0;
  // As start(), for a run whose recording the sound server ended: where the
  // server refused recordings a moment ago, the new one is asked for only
  // once the source's wait between them is over, so that a run asking again
  // after every end cannot ask as fast as the server refuses.
  virtual bool startAgain(BufferHandler onBuffer, EndHandler onEnded) = 0;
  // Ends the recording; nothing of it is delivered afterwards. Never blocks on
  // the sound server.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  // Held, a paused recording waits between runs, so that a start hears the
  // sound from its first moment; let go, nothing is recorded between runs. A
  // waiting recording keeps the sound server rendering in short steps (more
  // wake-ups, more power), so it is held only while sound may be asked for.
  // Never waits for the sound server.
  virtual void keepReady(bool ready) = 0;
};

}  // namespace kestrune
