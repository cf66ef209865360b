#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/AudioOutputRouting.hpp"

namespace kestrune::test {

// A sound server's routing in memory, with the rules of the real one that the
// isolation depends on: moves and defaults need an existing sink, removing a
// sink sends its streams to the default. `reachable = false` is a dead server.
class FakeAudioOutputRouting final : public AudioOutputRouting {
 public:
  std::set<std::string> sinks;
  std::string defaultSink;
  struct Stream {
    std::string sink;
    bool ownProcess = false;
  };
  std::map<std::uint32_t, Stream> streams;

  bool reachable = true;
  bool failCreate = false;
  bool failSetDefault = false;
  // Calls of any kind: a test of "nothing happened" checks that it stays put.
  int calls = 0;

  std::optional<Snapshot> snapshot() override;
  bool createPrivateSink(const std::string& name, const std::string& description) override;
  bool removePrivateSink(const std::string& name) override;
  bool setDefaultSink(const std::string& name) override;
  std::size_t moveStreams(const std::vector<Move>& moves) override;

  // Sink of every stream, for comparing whole routings at once.
  std::map<std::uint32_t, std::string> routes() const;
};

}  // namespace kestrune::test
