#pragma once

#include <string>

namespace kestrune {

// How a wallpaper decoder program ends, as the host reads its exit status.
// Only a refusal (and a death by signal: a crash, or the kernel's at the CPU
// limit) is the decoder's verdict on the file; every other status says the
// program could not do its job, which a later try may find mended.
struct WallpaperDecoderExit {
  static constexpr int decoded = 0;
  // The file is no picture the decoder takes, or its content would not decode
  // within the decoder's memory.
  static constexpr int refused = 1;
  // The command line was not one the host gives.
  static constexpr int badArguments = 2;
  // It could not set its own limits.
  static constexpr int noLimits = 3;
  // It could not read the file it was handed.
  static constexpr int noInput = 4;
  // It could not write its reply.
  static constexpr int noReply = 5;
  // What the dynamic loader exits with when a library the program needs is
  // missing (and a shell, for a command it cannot find).
  static constexpr int notLoaded = 127;

  // Whether a process that exited with `status` judged the file.
  static constexpr bool judgesTheFile(int status) { return status == decoded || status == refused; }
  // Why a program that exited with `status` could not do its job, in words
  // for the error output.
  static std::string whyNot(int status) {
    const auto code = "exit status " + std::to_string(status);
    switch (status) {
      case badArguments:
        return code + ": it did not take its arguments";
      case noLimits:
        return code + ": it could not set its limits";
      case noInput:
        return code + ": it could not read the file";
      case noReply:
        return code + ": it could not write its reply";
      case notLoaded:
        return code + ": a library it needs could not be loaded";
      default:
        return code;
    }
  }
};

}  // namespace kestrune
