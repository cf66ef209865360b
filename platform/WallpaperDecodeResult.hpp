#pragma once

#include <optional>
#include <utility>

#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// What one decode of a picture file came to. Only the decoder's own verdict
// on the file says something about the file: a picture, or a refusal. A
// decode the host stopped at its wall-clock deadline, or one that never ran,
// says only that the machine was busy or short of something at that moment.
struct WallpaperDecodeResult {
  enum class Outcome {
    decoded,
    // The decoder judged the file: it refused it, crashed on it, or ran into
    // its CPU time or memory limit.
    refused,
    // Killed at the wall-clock deadline while still within its CPU limit: on
    // a loaded machine a lawful picture ends here too.
    timedOut,
    // No decoder ran to judge it: the program is missing or could not be
    // started (descriptors or processes exhausted), or could not do its job
    // (a library it needs is missing, its limits, its reply), or the file
    // could not be read.
    notStarted,
    // The host is ending.
    stopped,
  };

  Outcome outcome = Outcome::refused;
  std::optional<WallpaperPicture> picture;  // with `decoded` only

  static WallpaperDecodeResult of(WallpaperPicture picture) {
    return {Outcome::decoded, std::optional(std::move(picture))};
  }
  static WallpaperDecodeResult failed(Outcome outcome) { return {outcome, std::nullopt}; }

  // Whether this holds for the file until it changes; any other outcome is
  // worth another try later.
  bool judgesTheFile() const { return outcome == Outcome::decoded || outcome == Outcome::refused; }
};

}  // namespace kestrune
