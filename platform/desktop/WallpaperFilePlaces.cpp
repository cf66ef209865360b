/*
 * Decides which wallpaper files may be used and reads their bytes. A path must lie under an
 * allowed folder as written and again once its links are resolved; after that its name, extension,
 * type, readability and size are checked. read() repeats those checks and then examines the opened
 * file itself, because a path can point elsewhere by the time it is opened. The folder list is
 * filled by the constructor and only read by the other methods.
 */
#include "platform/desktop/WallpaperFilePlaces.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <system_error>

namespace kestrune {

namespace {

// Compared in lower case and without the dot, so "Notes.TXT" is refused as a picture.
constexpr std::array<std::string_view, 6> refusedExtensions = {"madesktop", "plist", "json",
                                                               "txt",       "xml",   "ds_store"};

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The folder test compares text only, so "/usr/share/backgrounds/../x" would pass it while lying
// outside. A NUL is refused because system calls would stop there and see a shorter path.
bool isCleanAbsolute(const std::filesystem::path& path) {
  const auto& text = path.native();
  if (text.empty() || text.find('\0') != std::string::npos || !path.is_absolute()) return false;
  for (const auto& part : path.relative_path()) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

std::string lowerCase(std::string text) {
  // tolower() is undefined for negative values, hence the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

WallpaperFilePlaces::WallpaperFilePlaces(std::vector<std::filesystem::path> allowedFolders) {
  for (auto& folder : allowedFolders) {
    // A folder that is relative or has dot parts is left out without an error.
    if (!isCleanAbsolute(folder)) continue;
    auto text = folder.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // The closing slash keeps a neighbour such as "/usr/share/backgrounds-old" from matching
    // "/usr/share/backgrounds".
    allowedFolders_.emplace_back(text + "/");
  }
}

std::vector<std::filesystem::path> WallpaperFilePlaces::defaultFolders() {
  // Debian's /usr/share/images/desktop-base holds links into the active theme
  // under /usr/share/desktop-base, where the pictures themselves lie.
  return {"/usr/share/backgrounds", "/usr/share/wallpapers", "/usr/share/images/desktop-base",
          "/usr/share/desktop-base"};
}

bool WallpaperFilePlaces::isInAllowedPlace(const std::filesystem::path& path) const {
  if (!isCleanAbsolute(path)) return false;
  const auto& text = path.native();
  return std::any_of(allowedFolders_.begin(), allowedFolders_.end(),
                     [&](const std::filesystem::path& folder) {
                       const auto& prefix = folder.native();
                       // Must be longer than the prefix, so the folder itself does not count as a
                       // file inside it.
                       return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
                     });
}

std::optional<WallpaperFile> WallpaperFilePlaces::check(const std::filesystem::path& path) const {
  return check(path, Kind::picture);
}

std::optional<WallpaperFile> WallpaperFilePlaces::checkDescription(const std::filesystem::path& path) const {
  return check(path, Kind::description);
}

std::optional<WallpaperFile> WallpaperFilePlaces::check(const std::filesystem::path& path, Kind kind) const {
  if (!isInAllowedPlace(path)) return std::nullopt;
  std::error_code error;
  // Fails for a path that does not exist. The second place test refuses a link in an allowed
  // folder that leads out of all of them.
  const auto resolved = std::filesystem::canonical(path, error);
  if (error || !isInAllowedPlace(resolved)) return std::nullopt;
  const auto name = resolved.filename().native();
  if (name.empty() || name.front() == '.') return std::nullopt;
  auto extension = resolved.extension().native();
  // A file without an extension keeps the empty string, which passes as a picture but not as a
  // description.
  if (!extension.empty()) extension = lowerCase(extension.substr(1));
  if (kind == Kind::description) {
    if (extension != "xml") return std::nullopt;
  } else if (std::find(refusedExtensions.begin(), refusedExtensions.end(), extension) !=
             refusedExtensions.end()) {
    return std::nullopt;
  }
  const auto largest = kind == Kind::description ? maximumDescriptionSize : maximumSize;
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (::access(resolved.c_str(), R_OK) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < minimumSize || size > largest) return std::nullopt;
  // Hands back the resolved path, so read() opens the target and not the link that led to it.
  return WallpaperFile{resolved, size, static_cast<std::int64_t>(info.st_mtim.tv_sec),
                       static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<core::Bytes> WallpaperFilePlaces::read(const WallpaperFile& file) const {
  // Checked again by descriptor: the path may have been swapped for a link or
  // a device since the check.
  const auto checked = check(file.path);
  // An xml file fails the picture check and gets its second chance here; which check passed
  // decides the size limit below.
  const auto description = checked ? std::nullopt : checkDescription(file.path);
  if (!checked && !description) return std::nullopt;
  const auto largest = checked ? maximumSize : maximumDescriptionSize;
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
  // waiting on a pipe, which the regular-file test then turns away.
  FileDescriptor handle{::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (handle.fd < 0) return std::nullopt;
  struct stat info {};
  // Asks the open descriptor, so type and size belong to the very file that is read below.
  if (::fstat(handle.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < minimumSize || size > largest) return std::nullopt;
  core::Bytes bytes(static_cast<std::size_t>(size));
  std::size_t have = 0;
  // One read() may return less than was asked for, so it repeats until the buffer is full or the
  // file ends.
  while (have < bytes.size()) {
    const auto got = ::read(handle.fd, bytes.data() + have, bytes.size() - have);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  // A file that shrank while being read is refused rather than decoded in part;
  // one that grew is read only up to the size it had when opened.
  if (have != bytes.size()) return std::nullopt;
  return bytes;
}

}  // namespace kestrune
