#include "tests/support/interop/FFprobe.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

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

}  // namespace kestrune::test
