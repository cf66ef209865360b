// The H.264 encoder splits each picture into one slice per thread: at 4K
// every frame in gives its own access unit straight back (nothing held back
// for frame threads), each holds as many slices as the encoder has threads,
// and ffmpeg decodes the stream a device would rebuild from our parameter sets
// and access units, every frame, at full size and in constrained baseline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/video/EncodedSample.hpp"
#include "core/video/VideoAccessUnit.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "tests/support/interop/ChildProcess.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

constexpr int width = 3840;
constexpr int height = 2160;
// Fewer than the keyframe interval set below (120), so only frame 0 may be a keyframe.
constexpr int frames = 6;
// Serves both as the thread count given to the encoder factory and as the slice count expected in
// each picture.
constexpr int threads = 4;

// Joins stderr to the returned text, so the caller sees a tool's complaints as well as its output;
// the tool is ended after 60 seconds.
std::string run(const std::string& command) {
  return test::ChildProcess::outputOf("timeout 60 " + command + " 2>&1");
}

void appendAnnexB(std::string& out, core::ByteView unit) {
  // The explicit length is needed: the literal starts with a zero byte, so as a plain C string it
  // would append nothing.
  out.append("\0\0\0\1", 4);
  out.append(reinterpret_cast<const char*>(unit.data()), unit.size());
}

// A gradient that moves every frame, so that delta frames carry real work.
std::shared_ptr<const FrameImage> movingGradient(int index) {
  auto image = FrameImage::make(FramePixelFormat::i420, width, height);
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? height : height / 2;
    // I420 halves both chroma dimensions: 3840 × 2160 for plane 0, 1920 × 1080 for planes 1 and 2.
    const int columns = plane == 0 ? width : width / 2;
    for (int y = 0; y < rows; ++y) {
      // Rows are a stride apart, which may be more than the visible columns.
      auto* row = image->planes[plane] + static_cast<std::ptrdiff_t>(y) * image->strides[plane];
      // The sum wraps at 256: x 300, y 200, frame 2, plane 1 gives 100 + 100 + 18 + 40 = 258,
      // stored as 2. Each frame adds 9, as much as moving 27 columns along.
      for (int x = 0; x < columns; ++x)
        row[x] = static_cast<std::uint8_t>(x / 3 + y / 2 + index * 9 + plane * 40);
    }
  }
  return image;
}

TEST(VideoEncoderSlicesInterop, FourKFramesComeBackAtOnceInSlicesAndDecode) {
  if (run("command -v ffprobe").empty()) {
    if (std::getenv("CI")) FAIL() << "ffprobe is missing";
    GTEST_SKIP() << "ffprobe is not installed";
  }
  VideoEncoderSettings settings;
  settings.codec = core::VideoCodec::h264;
  settings.width = width;
  settings.height = height;
  settings.fps = 60;
  settings.keyframeInterval = 120;
  settings.bitrate = 12'000'000;
  auto made = FFmpegVideoEncoderFactory(threads).makeSession(settings);
  ASSERT_TRUE(made) << made.error();
  auto session = std::move(*made);

  std::string annexB;
  for (int i = 0; i < frames; ++i) {
    std::mutex mutex;
    std::condition_variable done;
    // Kept apart from the unit, so that a callback without a sample ends the wait at once and
    // fails below as a missing access unit, not as a timeout.
    bool answered = false;
    std::optional<core::VideoAccessUnit> unit;
    ASSERT_EQ(session->encodeFrame(movingGradient(i), i / 60.0, false,
                                   [&](std::int32_t status, const core::EncodedSample* sample) {
                                     std::lock_guard lock(mutex);
                                     EXPECT_EQ(status, 0);
                                     if (sample)
                                       unit =
                                           core::VideoAccessUnit::fromSampleBuffer(*sample, settings.codec);
                                     answered = true;
                                     done.notify_one();
                                   }),
              0);
    std::unique_lock lock(mutex);
    // The next frame is submitted only after this one is answered, so an encoder that needed later
    // input before giving this picture would time out here. The callback refers to locals of this
    // iteration, which must outlive it.
    ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return answered; }));
    ASSERT_TRUE(unit) << "frame " << i << " gave no access unit of its own";
    EXPECT_EQ(unit->keyframe, i == 0) << "frame " << i;
    EXPECT_DOUBLE_EQ(unit->pts, i / 60.0);

    const auto nals =
        core::EncodedSample::splitNalUnits(unit->data, core::EncodedSample::Framing::lengthPrefixed);
    ASSERT_TRUE(nals);
    int slices = 0;
    for (const auto nal : *nals) {
      // The low five bits of an H.264 NAL header are its type: 1 is a slice of a non-IDR picture,
      // 5 of an IDR picture. 0x65 gives 5; other types, such as SEI (6), are not counted.
      const int type = nal[0] & 0x1f;
      slices += (type == 1 || type == 5) ? 1 : 0;
    }
    EXPECT_EQ(slices, threads) << "frame " << i;

    // The parameter sets come beside the unit's data, and a decoder needs them before the first
    // slice.
    if (unit->keyframe) {
      ASSERT_TRUE(unit->sps && unit->pps);
      appendAnnexB(annexB, *unit->sps);
      appendAnnexB(annexB, *unit->pps);
    }
    for (const auto nal : *nals) appendAnnexB(annexB, nal);
  }
  session->invalidate();

  const std::string path = ::testing::TempDir() + "slices_" + std::to_string(getpid()) + ".h264";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // ffmpeg opens it.
  std::ofstream(path, std::ios::binary) << annexB;
  // Only errors are printed and the decoded pictures are discarded, so empty output means every
  // step passed without complaint.
  const std::string decoded = run(
      "ffmpeg -hide_banner -nostdin -v error -xerror -err_detect explode -f h264 -i " + path + " -f null -");
  // Counting frames makes ffprobe decode the whole stream; the output is plain key=value lines,
  // which the checks below search.
  const std::string report =
      run("ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
          "stream=profile,width,height,pix_fmt,nb_read_frames -of default=nw=1 " +
          path);
  std::remove(path.c_str());
  EXPECT_EQ(decoded, "");
  // Matches both "Error" and "error".
  EXPECT_EQ(report.find("rror"), std::string::npos) << report;
  EXPECT_NE(report.find("profile=Constrained Baseline\n"), std::string::npos) << report;
  EXPECT_NE(report.find("width=3840\n"), std::string::npos) << report;
  EXPECT_NE(report.find("height=2160\n"), std::string::npos) << report;
  EXPECT_NE(report.find("pix_fmt=yuv420p\n"), std::string::npos) << report;
  // The closing newline makes the value match to its end: 6 does not pass for 60.
  EXPECT_NE(report.find("nb_read_frames=" + std::to_string(frames) + "\n"), std::string::npos) << report;
}

}  // namespace
