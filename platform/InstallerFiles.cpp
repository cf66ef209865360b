/*
 * Takes a download from a private partial file to a final name without replacing an existing file.
 * moveInstallerIntoPlace() goes through the names from installerFileCandidates() until a rename
 * or, across file systems, copyInstallerExclusively() succeeds. digestOfFile() and fingerprintOf()
 * build their fingerprints the same way, so comparing the two shows whether a name still stands
 * for the file that was hashed. Failures come back as empty results or enum values, and FileHandle
 * closes descriptors on early returns too.
 */
#include "platform/InstallerFiles.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/LowercaseHex.hpp"
#include "core/base/TextTrimming.hpp"
#include "core/base/Uuid.hpp"

namespace kestrune::InstallerFiles {

namespace fs = std::filesystem;

// Closes the descriptor held so far before taking the other's; without the self-check a self-move
// would close the descriptor it is meant to keep.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool FileHandle::writeAll(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto written = ::write(fd_, data, size);
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since repeating a write that makes no progress could loop
    // forever.
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<TemporaryFile> createTemporaryInstallerFile(const fs::path& directory,
                                                          std::string_view extension) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto uuid = core::Uuid::random();
    if (!uuid) return std::nullopt;
    const auto path =
        directory / ("kestrune-update-" + uuid->uuidString() + std::string(extension) + ".part");
    // O_EXCL makes the check for an existing name and the creation one step.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TemporaryFile{path, FileHandle(fd)};
    // Only a taken name is worth another UUID; a missing directory, for example, would fail again.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Keeps only ASCII letters, digits, dots, dashes and underscores of the version, so no path
// separator from it reaches the name. For example, "1.2/..3" becomes "1.2..3", then "1.2.3", and
// the list starts with KestruneHost-1.2.3 and KestruneHost-1.2.3-2, each followed by the
// extension. After number 99 come up to 8 names with random suffixes, fewer if no UUID can be
// made.
std::vector<fs::path> installerFileCandidates(std::string_view version, const fs::path& directory,
                                              std::string_view extension) {
  std::string kept;
  for (const char c : core::trimWhitespaceAndNewlines(version)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_') {
      kept += c;
    }
  }
  // Searches from the start after each replacement, so longer runs shrink fully: "..." becomes
  // ".." and then ".".
  for (auto at = kept.find(".."); at != std::string::npos; at = kept.find("..")) kept.replace(at, 2, ".");
  auto trimEnds = [](std::string& text) {
    const auto first = text.find_first_not_of(".-_");
    if (first == std::string::npos) return text.clear();
    text = text.substr(first, text.find_last_not_of(".-_") - first + 1);
  };
  trimEnds(kept);
  if (kept.size() > 32) {
    kept.resize(32);
    // The cut at 32 can leave a separator at the end, so the ends are trimmed again.
    trimEnds(kept);
  }
  if (kept.empty()) kept = "latest";
  const std::string base = "KestruneHost-" + kept;
  const std::string ext(extension);
  std::vector<fs::path> candidates;
  candidates.push_back(directory / (base + ext));
  for (int n = 2; n <= 99; ++n) candidates.push_back(directory / (base + "-" + std::to_string(n) + ext));
  for (int n = 0; n < 8; ++n) {
    const auto uuid = core::Uuid::random();
    if (!uuid) break;
    auto suffix = uuid->uuidString().substr(0, 8);
    for (auto& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    candidates.push_back(directory / (base + "-" + suffix + ext));
  }
  return candidates;
}

namespace {

// Renames without ever replacing the target. Where the file system lacks the
// no-replace flag, a hard link (which fails on an existing name) and an unlink do.
int renameExclusively(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two errors mean the flag or the call is unsupported; others, EEXIST among them, go
  // straight to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::optional<fs::path> moveInstallerIntoPlace(const fs::path& temporary, const fs::path& directory,
                                               std::string_view version, std::string_view extension) {
  for (const auto& candidate : installerFileCandidates(version, directory, extension)) {
    struct stat existing {};
    // lstat() does not follow links, so a dangling link also counts as taken. The exclusive rename
    // still decides if a name appears after this check.
    if (::lstat(candidate.c_str(), &existing) == 0) continue;
    const int error = renameExclusively(temporary, candidate);
    if (error == 0) return candidate;
    if (error == EEXIST) continue;
    // A rename cannot cross file systems, so the content is copied, and the partial file goes only
    // once the copy is complete.
    if (error == EXDEV) {
      switch (copyInstallerExclusively(temporary, candidate)) {
        case CopyResult::copied:
          ::unlink(temporary.c_str());
          return candidate;
        case CopyResult::exists:
          continue;
        case CopyResult::failed:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

CopyResult copyInstallerExclusively(const fs::path& source, const fs::path& destination) {
  FileHandle out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return errno == EEXIST ? CopyResult::exists : CopyResult::failed;
  // The umask may have narrowed the mode; the installer is meant to be readable.
  ::fchmod(out.fd(), 0644);
  FileHandle in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Defined after the exclusive open succeeded, so the unlink is not reached when the destination
  // already existed.
  auto fail = [&] {
    out.close();
    ::unlink(destination.c_str());
    return CopyResult::failed;
  };
  if (!in) return fail();
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[65'536]);
  while (true) {
    const auto got = ::read(in.fd(), buffer.get(), 65'536);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail();
    if (got == 0) break;
    if (!out.writeAll(buffer.get(), static_cast<std::size_t>(got))) return fail();
  }
  // Only a copy that reached the disk may stand in for the original.
  if (::fsync(out.fd()) != 0) return fail();
  return CopyResult::copied;
}

namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileFingerprint fingerprintOfStat(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

}  // namespace

// Under lstat() a symbolic link is not a regular file, so it yields none whatever it points to.
std::optional<FileFingerprint> fingerprintOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return fingerprintOfStat(info);
}

std::optional<FileDigest> digestOfFile(const fs::path& path, std::int64_t maximumBytes) {
  FileHandle in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return std::nullopt;
  struct stat info {};
  // Checked on the open descriptor, not the path, so the file examined is the one read even if the
  // name changes hands meanwhile.
  if (::fstat(in.fd(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maximumBytes)
    return std::nullopt;
  const auto before = fingerprintOfStat(info);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[65'536]);
  std::int64_t total = 0;
  while (true) {
    const auto got = ::read(in.fd(), buffer.get(), 65'536);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    total += got;
    // The size checked above held only at that moment; this stops a file that grows past the limit
    // during the read.
    if (total > maximumBytes) return std::nullopt;
    EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got));
  }
  std::uint8_t digest[32];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 32) return std::nullopt;
  // A write while it was read would make the digest one of no file at all.
  if (::fstat(in.fd(), &info) != 0 || fingerprintOfStat(info) != before || total != before.sizeBytes)
    return std::nullopt;
  return FileDigest{total, core::hexString(core::ByteView(digest, 32)), before};
}

}  // namespace kestrune::InstallerFiles
