// Encode + decode of typical control messages: a pointer move, sent many
// times a second while the user drags, and the `ready` that lists displays.
#include <benchmark/benchmark.h>

#include "bench/SmokeMode.hpp"
#include "core/protocol/Message.hpp"

using namespace kestrune::core;

namespace {

Message inputMove() {
  Message message(MessageKind::input);
  RemoteInput input(InputKind::move, 42);
  input.inputEpoch = 3;
  input.x = 0.4137;
  input.y = 0.7281;
  message.input = input;
  return message;
}

Message readyWithFourDisplays() {
  Message message(MessageKind::ready);
  std::vector<RemoteDisplay> displays;
  // Ids run from 1 to 4 and also form the names, "Display 1" to "Display 4", so the four entries
  // differ only in id and name.
  for (std::uint32_t id = 1; id <= 4; ++id) {
    displays.push_back(RemoteDisplay{id, "Display " + std::to_string(id), 2560, 1440, 59.94});
  }
  message.displays = displays;
  message.canControl = true;
  message.inputEpoch = 1;
  message.hostID = Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  message.signalingURL = "wss://relay.example.com/v2";
  message.presenceSecret = Bytes(32, 0x3E);
  // The endpoint state is built from a Uuid itself, so the parse result is dereferenced; the
  // literal must stay well formed.
  message.directEndpointState = DirectEndpointState{*Uuid::parse("12345678-1234-1234-1234-123456789ABC"), 7,
                                                    ConnectionEndpoint{"198.51.101.7", 40000}};
  message.capabilities = std::vector<std::string>{
      "session-v2",  "adaptive-video-v1", "host-info-v1", "hevc-v1",          "direct-connect-v1",
      "ime-sync-v1", "curtain-v1",        "pencil-v1",    "audio-aac-eld-v1", "wallpaper-thumb-v1"};
  message.audioAllowed = true;
  message.clipboardAllowed = true;
  message.curtainAllowed = false;
  message.curtainEnabled = false;
  return message;
}

// The caller builds the message before the timed loop, so an iteration covers one encode and one
// decode but not filling in the fields. The message must be one that encodes, since the result is
// dereferenced unchecked.
void encodeDecode(benchmark::State& state, const Message& message) {
  for (auto _ : state) {
    auto encoded = message.encode();
    auto decoded = Message::decode(*encoded);
    // Keeps the compiler from dropping the decode as unused work.
    benchmark::DoNotOptimize(decoded);
  }
  // One item is one round trip, so the reported rate is messages per second.
  state.SetItemsProcessed(state.iterations());
  // Encoded once more after timing has ended; the counter is the size of one message, not a total
  // over the iterations.
  state.counters["bytes"] = static_cast<double>(message.encode()->size());
}

void BM_InputMoveEncodeDecode(benchmark::State& state) {
  encodeDecode(state, inputMove());
}
void BM_ReadyFourDisplaysEncodeDecode(benchmark::State& state) {
  encodeDecode(state, readyWithFourDisplays());
}

}  // namespace

BENCHMARK(BM_InputMoveEncodeDecode);
BENCHMARK(BM_ReadyFourDisplaysEncodeDecode);
int main(int argc, char** argv) {
  return kestrune::bench::runBenchmarks(argc, argv);
}
