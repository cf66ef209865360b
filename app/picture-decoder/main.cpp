// The wallpaper decoders: one wallpaper file's bytes on standard input, the
// reduced picture on standard output, exit status 0 only with a reply, 1 for
// a file it refuses, and another status when it could not do its job (see
// WallpaperDecoderExit: the host tries such a picture again later). Built
// twice: as the picture decoder (JPEG, PNG, WebP; no librsvg, so that it
// starts fast) and as the SVG decoder. The
// host starts it once per picture so that whatever the image libraries do
// with a hostile file (a panic that aborts, work without end, memory without
// bound) ends with this process. It limits itself before it reads a byte; the
// host kills it at its deadline.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/desktop/WallpaperFilePlaces.hpp"
#include "platform/imagefile/ReducedPictureMessage.hpp"
#include "platform/posix/WallpaperDecoderExit.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUNE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KESTRUNE_SANITIZED 1
#endif
#endif

namespace {

bool limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit value{soft, hard};
  return ::setrlimit(resource, &value) == 0;
}

std::optional<unsigned long long> number(const char* text) {
  if (!text || !*text) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const auto value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

// The file on standard input seen in place: the host hands it over as a
// memory file, whose pages this process then shares instead of copying
// megabytes into fresh memory of its own.
class MappedInput {
 public:
  explicit MappedInput(std::size_t size)
      : size_(size), data_(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, STDIN_FILENO, 0)) {}
  ~MappedInput() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;
  bool mapped() const { return data_ != MAP_FAILED; }
  kestrune::core::ByteView bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  std::size_t size_;
  void* data_;
};

// The picture, or the exit status that says why there is none.
struct Decoded {
  std::optional<kestrune::WallpaperPicture> picture;
  int status = kestrune::WallpaperDecoderExit::refused;
};

Decoded decodeInput() {
  using namespace kestrune;
  const Decoded unread{std::nullopt, WallpaperDecoderExit::noInput};
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) != 0) return unread;
  if (S_ISREG(info.st_mode)) {
    if (info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > WallpaperFilePlaces::maximumSize)
      return {};
    const MappedInput input(static_cast<std::size_t>(info.st_size));
    if (input.mapped()) return {ReducedPictureMessage::decodeReduced(input.bytes())};
  }
  // A pipe, or a file that cannot be mapped: read whole, up to the largest a wallpaper may be.
  core::Bytes file;
  std::size_t have = 0;
  for (;;) {
    if (have == file.size()) {
      if (file.size() > WallpaperFilePlaces::maximumSize) return {};
      file.resize(file.size() + 65536);
    }
    const auto got = ::read(STDIN_FILENO, file.data() + have, file.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unread;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  file.resize(have);
  return {ReducedPictureMessage::decodeReduced(file)};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune;
  using Exit = WallpaperDecoderExit;
  unsigned long long cpuSeconds = 2, addressSpace = 512ull * 1024 * 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name(argv[i]);
    const auto value = number(argv[i + 1]);
    if (!value) return Exit::badArguments;
    if (name == "--cpu-seconds")
      cpuSeconds = *value;
    else if (name == "--address-space")
      addressSpace = *value;
    else
      return Exit::badArguments;
  }
  if (argc % 2 == 0 || cpuSeconds == 0) return Exit::badArguments;
  // At the soft limit SIGXCPU ends the process; a second later the kernel kills it.
  if (!limit(RLIMIT_CPU, cpuSeconds, cpuSeconds + 1)) return Exit::noLimits;
  // The reply is the only file it writes: never past the largest reply the host takes.
  if (!limit(RLIMIT_FSIZE, ReducedPictureMessage::maximumBytes, ReducedPictureMessage::maximumBytes))
    return Exit::noLimits;
  // A crash leaves no core file behind (an abort in an image library is expected here).
  if (!limit(RLIMIT_CORE, 0, 0)) return Exit::noLimits;
#ifndef KESTRUNE_SANITIZED
  if (!limit(RLIMIT_AS, addressSpace, addressSpace)) return Exit::noLimits;
#else
  // A sanitizer reserves terabytes of shadow memory up front: an address-space
  // limit would stop this program before it starts. The CPU limit and the
  // host's deadline still hold.
  (void)addressSpace;
#endif

  auto result = decodeInput();
  if (!result.picture) return result.status;
  return ReducedPictureMessage::send(STDOUT_FILENO, std::move(*result.picture)) ? Exit::decoded
                                                                                : Exit::noReply;
}
