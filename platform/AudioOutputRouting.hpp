#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// The desktop sound server's routing of playback streams to output sinks: what
// the speaker isolation needs to move the desktop's sound away from the
// speakers and put it back. Every call blocks for a short bounded time at most
// and fails (empty or false) when the server cannot answer in time.
class AudioOutputRouting {
 public:
  struct PlaybackStream {
    std::uint32_t index = 0;
    std::string sinkName;
    // Played by this process: never moved, so our own sound stays out of what
    // is captured.
    bool ownProcess = false;

    friend bool operator==(const PlaybackStream&, const PlaybackStream&) = default;
  };

  struct Snapshot {
    std::string defaultSink;
    std::vector<std::string> sinks;
    std::vector<PlaybackStream> streams;

    bool hasSink(const std::string& name) const {
      for (const auto& sink : sinks)
        if (sink == name) return true;
      return false;
    }
  };

  struct Move {
    std::uint32_t stream = 0;
    std::string sink;
  };

  virtual ~AudioOutputRouting() = default;

  virtual std::optional<Snapshot> snapshot() = 0;
  // Creates a sink that plays nowhere; true also when it already exists. A
  // sink made here plays nothing until the next moveStreams, so that what is
  // moved onto it is heard from its first sample.
  virtual bool createPrivateSink(const std::string& name, const std::string& description) = 0;
  // Removes a sink made by createPrivateSink; streams still on it fall back to
  // the server's default. True also when there is no such sink.
  virtual bool removePrivateSink(const std::string& name) = 0;
  // Makes the sink the default. This process's own recordings of what a sink
  // plays move to its sound just before the default changes, so they are
  // there before the streams that follow the default arrive.
  virtual bool setDefaultSink(const std::string& name) = 0;
  // Returns how many of the moves the server carried out.
  virtual std::size_t moveStreams(const std::vector<Move>& moves) = 0;

  struct Switch {
    bool defaultSet = false;
    std::size_t moved = 0;
  };
  // setDefaultSink, then moveStreams when the default was set. A server that
  // can do both as one step of its own does so: whatever it records or plays
  // is then never between the two sinks while its sound goes on.
  virtual Switch switchDefault(const std::string& sink, const std::vector<Move>& moves) {
    Switch done;
    done.defaultSet = setDefaultSink(sink);
    if (done.defaultSet) done.moved = moveStreams(moves);
    return done;
  }
};

}  // namespace kestrune
