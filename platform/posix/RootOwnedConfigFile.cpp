/*
 * Walks from the file's parent folder up to the root checking ownership, then checks and reads the
 * file through one descriptor, giving none on a failed check or a short read.
 */
#include "platform/posix/RootOwnedConfigFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::RootOwnedConfigFile {

namespace {

bool onlyRootCanWrite(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> read(const std::filesystem::path& path, std::size_t maximumBytes) {
  if (!path.is_absolute()) return std::nullopt;
  for (auto folder = path.parent_path();; folder = folder.parent_path()) {
    struct stat info {};
    // lstat reports a link itself, so a linked folder fails the directory test.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !onlyRootCanWrite(info)) {
      return std::nullopt;
    }
    if (folder == folder.root_path()) break;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  // These checks use the open descriptor, so they hold for the very file being read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && onlyRootCanWrite(info) &&
      static_cast<std::size_t>(info.st_size) <= maximumBytes) {
    std::string contents(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < contents.size()) {
      const auto n = ::read(fd, contents.data() + got, contents.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // An empty file gives an empty string, not none.
    if (got == contents.size()) text = std::move(contents);
  }
  ::close(fd);
  return text;
}

}  // namespace kestrune::RootOwnedConfigFile
