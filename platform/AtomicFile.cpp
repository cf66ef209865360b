/*
 * Replaces and reads small files with plain POSIX calls. A write fills a temporary sibling,
 * flushes it and renames it over the target, so the target's name refers to either the old content
 * or the whole new content. A read accepts only regular files within the caller's bound and tells
 * a missing file from an unusable one.
 */
#include "platform/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kestrune {
namespace {

// Owns one descriptor and closes it on every return path; not copyable, since two owners would
// close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool close() {
    const int fd = fd_;
    // Cleared first so the destructor cannot close a number the system may have reused.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view contents) {
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    // A signal may interrupt the call before anything is written; try again. A short write just
    // advances the offset, so after 3 of 10 bytes the next call offers the remaining 7.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool createFolders(const std::filesystem::path& folder) {
  // A bare file name has no parent part; the current directory serves.
  if (folder.empty()) return true;
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return true;
  if (!createFolders(folder.parent_path())) return false;
  // Another process may create the folder first, so EEXIST is accepted, but only if a directory is
  // what exists there.
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
    return std::filesystem::is_directory(folder, error);
  return false;
}

}  // namespace

bool AtomicFile::write(const std::filesystem::path& path, std::string_view contents) {
  const auto folder = path.parent_path();
  if (!createFolders(folder)) return false;
  // The temporary file sits beside the target because rename is atomic only within one filesystem.
  std::string pattern = (path.string() + ".XXXXXX");
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FileDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
  if (file.get() < 0) return false;
  // The order matters: data reaches the disk before the name points to it, and close is checked
  // because it can still report a write error.
  const bool ok = writeAll(file.get(), contents) && ::fsync(file.get()) == 0 && file.close() &&
                  ::rename(name.data(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(name.data());
    return false;
  }
  // Make the rename itself durable; a failure here leaves a complete file.
  FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

AtomicFile::ReadResult AtomicFile::read(const std::filesystem::path& path, std::size_t maximumBytes) {
  // Non-blocking, so that a FIFO (or a device) put where a state file belongs
  // cannot hold the caller in open(); it is refused by the fstat check below.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // Only ENOENT counts as missing. A symbolic link as the last component fails under O_NOFOLLOW
  // and is unreadable.
  if (file.get() < 0) return errno == ENOENT ? ReadResult{Missing{}} : ReadResult{Unreadable{}};
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Unreadable{};
  if (static_cast<std::uintmax_t>(info.st_size) > maximumBytes) return TooLarge{};
  // Read one byte past the bound so a file that grew since fstat is still refused.
  std::string contents(maximumBytes + 1, '\0');
  std::size_t total = 0;
  while (total < contents.size()) {
    const ssize_t n = ::read(file.get(), contents.data() + total, contents.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unreadable{};
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  // With a bound of 10 the buffer holds 11: a total of 10 passes, 11 is too large.
  if (total > maximumBytes) return TooLarge{};
  contents.resize(total);
  return contents;
}

bool AtomicFile::exists(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link counts as existing although read refuses it.
  return ::lstat(path.c_str(), &info) == 0;
}

void AtomicFile::remove(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

}  // namespace kestrune
