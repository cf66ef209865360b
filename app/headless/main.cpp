// The headless host: serves without a window. The desktop application replaces
// this entry once the host model can run on its own.
#include <csignal>
#include <cstdio>

#include <boost/asio/signal_set.hpp>

#include "core/AsioMainQueue.hpp"
#include "core/VideoCodec.hpp"
#include "host/AllocatorTuning.hpp"
#include "host/BuildInfo.hpp"

int main() {
  using namespace kestrune::core;
  kestrune::tuneAllocatorForStreaming();
  AsioMainQueue mainQueue;
  boost::asio::signal_set signals(mainQueue.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { mainQueue.stop(); });

  std::printf("KestruneHost %s (headless)\n", std::string(kestrune::hostVersion()).c_str());
  std::printf("Video formats: %s, %s, %s\n", std::string(wireName(VideoCodec::h264)).c_str(),
              std::string(wireName(VideoCodec::hevc)).c_str(),
              std::string(wireName(VideoCodec::hevc444)).c_str());
  std::printf("Not serving yet: device connections are not accepted by this build. Press Ctrl+C to quit.\n");
  std::fflush(stdout);
  mainQueue.run();
  return 0;
}
