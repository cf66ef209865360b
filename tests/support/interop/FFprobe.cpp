#include "tests/support/interop/FFprobe.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/interop/AnnexBStream.hpp"
#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune::test {

bool FFprobe::installed() {
  return !ChildProcess::outputOf("command -v ffprobe 2>/dev/null").empty();
}

FFprobe::Report FFprobe::probeH264(const std::string& annexB) {
  Report report;
  std::string path = ::testing::TempDir() + "received_XXXXXX.h264";
  const int fd = mkstemps(path.data(), 5);
  if (fd < 0) {
    report.text = "error: no temporary file for the stream";
    return report;
  }
  close(fd);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << annexB;
  report.text = ChildProcess::outputOf(
      "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of default=nw=1 " +
      path + " 2>&1");
  std::remove(path.c_str());

  std::istringstream lines(report.text);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const auto key = line.substr(0, equals);
    const auto value = line.substr(equals + 1);
    auto number = [&]() -> std::optional<std::int64_t> {
      try {
        std::size_t used = 0;
        const auto parsed = std::stoll(value, &used);
        if (used == value.size()) return parsed;
      } catch (const std::exception&) {
      }
      return std::nullopt;
    };
    if (key == "codec_name") report.codec = value;
    if (key == "width") report.width = number();
    if (key == "height") report.height = number();
    if (key == "nb_read_frames" && number() && *number() >= 0)
      report.frames = static_cast<std::size_t>(*number());
  }
  return report;
}

::testing::AssertionResult FFprobe::decodesFrameForFrame(const core::StreamDescription& description,
                                                         const std::vector<core::VideoPacket>& run) {
  if (run.empty()) return ::testing::AssertionFailure() << "no packets in the run";
  std::string wrong;
  if (!run.front().keyframe) wrong += "the run does not open with a keyframe; ";
  AnnexBStream stream(description);
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (!stream.appendAccessUnit(run[i].data)) {
      return ::testing::AssertionFailure() << wrong << "access unit " << i << " is not framed whole";
    }
  }
  const auto report = probeH264(stream.bytes());
  auto text = [](const auto& value) { return value ? std::to_string(*value) : std::string("none"); };
  if (!report.clean()) wrong += "ffprobe reported an error; ";
  if (report.width != description.width) wrong += "width " + text(report.width) + "; ";
  if (report.height != description.height) wrong += "height " + text(report.height) + "; ";
  if (report.frames != stream.accessUnits()) {
    wrong += "frames " + text(report.frames) + " of " + std::to_string(stream.accessUnits()) + "; ";
  }
  if (wrong.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << wrong << "described " << description.width << "x" << description.height << "\n"
         << report.text;
}

}  // namespace kestrune::test
