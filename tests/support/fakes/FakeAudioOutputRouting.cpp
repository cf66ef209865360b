/*
 * Keeps sinks, streams and the default in plain containers that the test may also edit directly.
 * Each routing operation counts itself in `calls` before it checks for failure, so refused
 * attempts count too; routes() does not count.
 */
#include "tests/support/fakes/FakeAudioOutputRouting.hpp"

namespace kestrune::test {

std::optional<AudioOutputRouting::Snapshot> FakeAudioOutputRouting::snapshot() {
  ++calls;
  if (!reachable) return std::nullopt;
  Snapshot snapshot;
  snapshot.defaultSink = defaultSink;
  snapshot.sinks.assign(sinks.begin(), sinks.end());
  for (const auto& [index, stream] : streams)
    snapshot.streams.push_back({index, stream.sink, stream.ownProcess});
  return snapshot;
}

bool FakeAudioOutputRouting::createPrivateSink(const std::string& name, const std::string&) {
  ++calls;
  if (!reachable || failCreate) return false;
  // Creating a sink that already exists changes nothing and still succeeds.
  sinks.insert(name);
  return true;
}

bool FakeAudioOutputRouting::removePrivateSink(const std::string& name) {
  ++calls;
  if (!reachable) return false;
  // A sink that is already gone counts as removed.
  if (!sinks.erase(name)) return true;
  // The default must be settled before the streams move to it. Removing default "b" from {"a",
  // "b"} makes "a" the default, and streams on "b" follow.
  if (defaultSink == name) defaultSink = sinks.empty() ? std::string() : *sinks.begin();
  for (auto& [index, stream] : streams)
    if (stream.sink == name) stream.sink = defaultSink;
  return true;
}

bool FakeAudioOutputRouting::setDefaultSink(const std::string& name) {
  ++calls;
  if (!reachable || failSetDefault || !sinks.contains(name)) return false;
  defaultSink = name;
  return true;
}

std::size_t FakeAudioOutputRouting::moveStreams(const std::vector<Move>& moves) {
  ++calls;
  if (!reachable) return 0;
  std::size_t moved = 0;
  for (const auto& move : moves) {
    auto it = streams.find(move.stream);
    // Bad moves are skipped, not fatal: three moves with one to a missing sink return 2.
    if (it == streams.end() || !sinks.contains(move.sink)) continue;
    it->second.sink = move.sink;
    ++moved;
  }
  return moved;
}

std::map<std::uint32_t, std::string> FakeAudioOutputRouting::routes() const {
  std::map<std::uint32_t, std::string> out;
  for (const auto& [index, stream] : streams) out[index] = stream.sink;
  return out;
}

}  // namespace kestrune::test
