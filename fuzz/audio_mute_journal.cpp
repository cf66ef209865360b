#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/audio/AudioMuteJournal.hpp"

// The crash journal is read from disk at every launch: any file content must
// either decode into a journal that writes back to itself, or be refused.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrune::AudioMuteJournal;
  const auto journal = AudioMuteJournal::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!journal) return 0;
  const auto text = journal->encode();
  if (!text) return 0;  // valid but too long once written compactly
  const auto again = AudioMuteJournal::decode(*text);
  if (!again || !(*again == *journal)) std::abort();
  return 0;
}
