/*
 * Picks the signaling address: a system file's first line if its checks pass, otherwise the
 * compiled-in string. The reader checks the parent folder, opens the file, then checks and reads
 * through that one descriptor, so replacing the path after the open changes nothing.
 */
#include "app/linux/SignalURLConfiguration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#ifndef KESTRUNE_SIGNAL_URL
#define KESTRUNE_SIGNAL_URL ""
#endif

namespace kestrune::SignalURLConfiguration {

namespace {

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool othersMayWrite(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Closes the descriptor on every path out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string builtIn() {
  return trimmed(KESTRUNE_SIGNAL_URL);
}

std::optional<std::string> readSystemFile(const std::filesystem::path& path, uid_t owner) {
  struct stat folder {};
  if (::lstat(path.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
      folder.st_uid != owner || othersMayWrite(folder)) {
    return std::nullopt;
  }
  // O_NOFOLLOW fails the open when the last path component is a symbolic link, and O_NONBLOCK
  // keeps a FIFO from blocking here before S_ISREG can reject it.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner ||
      othersMayWrite(info) || info.st_size < 0 || static_cast<std::size_t>(info.st_size) > maxFileBytes) {
    return std::nullopt;
  }
  // The spare byte reveals a file that grew after fstat: 1025 bytes read means it is over the
  // limit.
  std::array<char, maxFileBytes + 1> buffer{};
  std::size_t length = 0;
  while (length < buffer.size()) {
    const auto got = ::read(file.fd, buffer.data() + length, buffer.size() - length);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  if (length > maxFileBytes) return std::nullopt;
  std::string text(buffer.data(), length);
  return trimmed(text.substr(0, text.find('\n')));
}

std::optional<std::string> current() {
  auto value = readSystemFile(systemFilePath, 0);
  // A file that passes but is blank gives an empty string, not nullopt, so it suppresses the
  // built-in address.
  std::string chosen = value ? *value : builtIn();
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

}  // namespace kestrune::SignalURLConfiguration
