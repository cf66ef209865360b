// What libx264 says through libav while a stream runs and when it ends
// (set-up notes, a statistics block per stream) must not reach the program's
// output once the process is prepared as the programs' entries do. (libx265
// is told its own log level where its sessions open.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "app/linux/HostModelFactory.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Everything written to the process's standard error while it lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() : path_(::testing::TempDir() + "stderr-" + std::to_string(::getpid())) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 2);
    ::close(file);
  }
  ~StandardErrorCapture() { restore(); }
  std::string text() {
    restore();
    std::ifstream file(path_);
    std::stringstream all;
    all << file.rdbuf();
    std::remove(path_.c_str());
    return all.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

std::shared_ptr<const FrameImage> frame(int index) {
  auto image = FrameImage::make(FramePixelFormat::i420, 320, 240);
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? 240 : 120;
    const int columns = plane == 0 ? 320 : 160;
    for (int y = 0; y < rows; ++y) {
      auto* row = image->planes[plane] + static_cast<std::ptrdiff_t>(y) * image->strides[plane];
      for (int x = 0; x < columns; ++x) row[x] = static_cast<std::uint8_t>(x + y + index * 7 + plane * 50);
    }
  }
  return image;
}

// One short stream: a few frames in, each waited for, then the encoder closed.
void encodeAStream(core::VideoCodec codec) {
  VideoEncoderSettings settings;
  settings.codec = codec;
  settings.width = 320;
  settings.height = 240;
  settings.fps = 30;
  settings.keyframeInterval = 60;
  settings.bitrate = 1'000'000;
  auto made = FFmpegVideoEncoderFactory(1).makeSession(settings);
  ASSERT_TRUE(made) << made.error();
  auto session = std::move(*made);
  for (int i = 0; i < 4; ++i) {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    ASSERT_EQ(session->encodeFrame(frame(i), i / 30.0, false,
                                   [&](std::int32_t, const core::EncodedSample*) {
                                     std::lock_guard lock(mutex);
                                     done = true;
                                     answered.notify_one();
                                   }),
              0);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, 20s, [&] { return done; }));
  }
  session->invalidate();
}

TEST(ProcessPreparation, TheEncodersNotesAndStatisticsStayOutOfTheProgramsOutput) {
  HostModelFactory::prepareProcess();
  StandardErrorCapture capture;
  encodeAStream(core::VideoCodec::h264);
  const auto written = capture.text();
  // libav prefixes each line with the encoder's name.
  EXPECT_EQ(written.find("libx264"), std::string::npos) << written;
  EXPECT_EQ(written.find("frame I:"), std::string::npos) << written;
}

}  // namespace
}  // namespace kestrune
