#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/WallpaperPictureDecoding.hpp"

namespace kestrune {

// Decodes each wallpaper in a process of its own: a decoder program started
// for one picture with the file's bytes as its input, limited in CPU time
// and address space, and killed at a wall-clock deadline. A JPEG, PNG or
// WebP goes to the picture decoder (kestrune-picture-decoder), an SVG to the
// SVG decoder (kestrune-svg-decoder) beside it: only the latter loads
// librsvg and the fifty libraries of its text stack, whose loading would
// otherwise add tens of milliseconds to every picture. An image library that panics, loops or swells takes
// only that process down; the host gets nothing and shows the fallback.
// Only the reduced picture comes back, checked before use. The result tells
// the decoder's own end (its verdict on the file) from the deadline's kill
// and from a decoder that could not be started or could not do its job (its
// exit status says so), which the host says once on its error output.
//
// The child gets the three standard streams and nothing else of the host;
// it is reaped on every path. stop() (the host's shutdown) kills a running
// child and makes its waiter return at once.
class WallpaperDecoderProcess final : public WallpaperPictureDecoding {
 public:
  static constexpr const char* programName = "kestrune-picture-decoder";
  static constexpr const char* svgProgramName = "kestrune-svg-decoder";

  struct Limits {
    // RLIMIT_CPU of the child: a runaway decode ends here even on an idle machine.
    int cpuSeconds = 2;
    // RLIMIT_AS of the child (not applied when the program is built with a sanitizer).
    std::size_t addressSpaceBytes = 512u * 1024 * 1024;
    // From the start to the reply: on a busy machine the child gets less than
    // a core, so this leaves room beyond the CPU limit.
    std::chrono::milliseconds deadline{4000};
  };

  // program: the picture decoder; the SVG decoder is taken from its directory.
  explicit WallpaperDecoderProcess(std::filesystem::path program);
  WallpaperDecoderProcess(std::filesystem::path program, Limits limits);
  ~WallpaperDecoderProcess() override;
  WallpaperDecoderProcess(const WallpaperDecoderProcess&) = delete;
  WallpaperDecoderProcess& operator=(const WallpaperDecoderProcess&) = delete;

  // The picture decoder in the directory of the running program, as the
  // build and the package place it.
  static std::filesystem::path besideThisProgram();
  // The child's command line for a file with these first bytes and these
  // limits (the program first).
  std::vector<std::string> arguments(core::ByteView file) const;

  WallpaperDecodeResult decode(core::ByteView file) override;
  void stop() override;

 private:
  // No decoder ran, for `error`; the first time, says so on the error output.
  WallpaperDecodeResult notStarted(const std::string& program, int error);
  // No decoder could do its job, for the reason given; said as above.
  WallpaperDecodeResult cannotRun(const std::string& program, const std::string& why);

  const std::filesystem::path program_;
  const std::filesystem::path svgProgram_;
  const Limits limits_;
  // Readable once stopped (an eventfd, never drained): every waiter polls it.
  int stopFD_ = -1;
  int stopError_ = 0;  // why there is no stopFD_
  std::atomic<bool> stopped_{false};
  std::atomic<bool> startFailureReported_{false};
};

}  // namespace kestrune
