/*
 * Answers questions about the machine from system calls and a small text file, giving none when a
 * source fails or a size does not fit. Both size queries multiply a count of units by the unit's
 * size through an overflow check. Nothing is cached, so a repeated query asks the system again.
 */
#include "platform/posix/PosixSystemFacts.hpp"

#include <fstream>
#include <iterator>
#include <limits>

#include <sys/statvfs.h>
#include <unistd.h>

namespace kestrune {

namespace {

std::optional<std::string> readBounded(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // One byte more than the limit is asked for, so an overlong file shows itself: with a limit of
  // 65,536, a count of 65,537 is refused and 65,536 passes. A shorter file sets eof and fail,
  // which bad() does not report.
  std::string text(limit + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return std::nullopt;
  const auto got = static_cast<std::size_t>(file.gcount());
  if (got > limit) return std::nullopt;
  text.resize(got);
  return text;
}

// a × b, or none when it does not fit 64 bits.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
  // Dividing first keeps the test itself from overflowing.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

}  // namespace

PosixSystemFacts::PosixSystemFacts(std::filesystem::path root, std::filesystem::path releaseFile,
                                   std::filesystem::path fallbackReleaseFile)
    : root_(std::move(root)),
      releaseFile_(std::move(releaseFile)),
      fallbackReleaseFile_(std::move(fallbackReleaseFile)) {}

std::optional<std::uint64_t> PosixSystemFacts::physicalMemoryBytes() const {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return std::nullopt;
  return product(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize));
}

std::optional<std::uint64_t> PosixSystemFacts::rootFileSystemCapacityBytes() const {
  struct statvfs info {};
  if (statvfs(root_.c_str(), &info) != 0) return std::nullopt;
  // f_blocks counts units of f_frsize; f_bsize stands in only when that is zero.
  const auto unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  return product(static_cast<std::uint64_t>(info.f_blocks), static_cast<std::uint64_t>(unit));
}

std::optional<std::string> PosixSystemFacts::operatingSystemRelease() const {
  // The second path is where the file lives when /etc only links to it, or lacks it.
  if (auto text = readBounded(releaseFile_, maximumReleaseBytes)) return text;
  return readBounded(fallbackReleaseFile_, maximumReleaseBytes);
}

}  // namespace kestrune
