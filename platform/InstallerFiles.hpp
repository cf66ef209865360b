#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

// The files of an installer download: a private partial file, the final name
// that never replaces anything, and the move between the two.
namespace InstallerFiles {

// An open descriptor that closes itself.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Writes all of it; false on any error (interrupted writes are repeated).
  bool writeAll(const std::uint8_t* data, std::size_t size);
  void close();

 private:
  int fd_ = -1;
};

struct TemporaryFile {
  std::filesystem::path path;
  FileHandle handle;
};

// "kestrune-update-<UUID>.dmg.part" created exclusively, without following a
// link, mode 0600; a name that exists is retried with a new UUID up to 5 times.
std::optional<TemporaryFile> createTemporaryInstallerFile(const std::filesystem::path& directory,
                                                          std::string_view extension);

// The 107 names a finished installer may take, in order of preference.
std::vector<std::filesystem::path> installerFileCandidates(std::string_view version,
                                                           const std::filesystem::path& directory,
                                                           std::string_view extension);

// Moves the partial file to the first free candidate without ever replacing
// anything; across file systems by an exclusive copy flushed to disk. None on
// failure (the partial file is then left for the caller to remove).
std::optional<std::filesystem::path> moveInstallerIntoPlace(const std::filesystem::path& temporary,
                                                            const std::filesystem::path& directory,
                                                            std::string_view version,
                                                            std::string_view extension);

enum class CopyResult { copied, exists, failed };
// Copies into a new file (exclusive, no link followed, mode 0644), flushed
// to disk before it counts as copied; a failed copy removes what it wrote.
CopyResult copyInstallerExclusively(const std::filesystem::path& source,
                                    const std::filesystem::path& destination);

// Which file a name stands for and whether it was written since: the file
// system's identity, the size, and the times of the last change of content
// and of the file itself (a write, a rename over it or a mode change moves them).
struct FileFingerprint {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t sizeBytes = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedNanoseconds = 0;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

struct FileDigest {
  std::int64_t sizeBytes = 0;
  std::string sha256;  // lower-case hex
  // The file the digest was read from, the same before and after the read.
  FileFingerprint fingerprint;
};
// Size and SHA-256 of a regular file, read through one descriptor without
// following a link; none when it is missing, not a regular file, unreadable,
// longer than maximumBytes, or changed while it was read.
std::optional<FileDigest> digestOfFile(const std::filesystem::path& path, std::int64_t maximumBytes);
// What `path` names now, without following a link; none when nothing or no
// regular file is there.
std::optional<FileFingerprint> fingerprintOf(const std::filesystem::path& path);

}  // namespace InstallerFiles

}  // namespace kestrune
