#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune {

// Small state files that must never be seen half written: a crash leaves the
// old file or the new one, nothing in between.
class AtomicFile {
 public:
  struct Missing {};
  struct TooLarge {};
  struct Unreadable {};
  using ReadResult = std::variant<std::string, Missing, TooLarge, Unreadable>;

  // Creates missing parent folders (owner-only), writes a temporary file next
  // to the target, flushes it and renames it over the target.
  static bool write(const std::filesystem::path& path, std::string_view contents);
  // Reads at most maximumBytes; a longer file is refused without being read.
  static ReadResult read(const std::filesystem::path& path, std::size_t maximumBytes);
  static bool exists(const std::filesystem::path& path);
  // Removes the file; a failure is ignored by design of the callers.
  static void remove(const std::filesystem::path& path);
};

}  // namespace kestrune
