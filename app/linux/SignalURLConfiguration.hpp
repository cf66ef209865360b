#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::SignalURLConfiguration {

// Where an administrator may set the signaling server for this machine.
inline constexpr const char* systemFilePath = "/etc/kestrune/signal-url";
inline constexpr std::size_t maxFileBytes = 1024;

// The value the build was configured with (resources/signal-url.txt or the
// KESTRUNE_SIGNAL_URL cache entry); empty when none.
std::string builtIn();

// The first line of `path`, trimmed, when the file may be trusted: a regular
// file (not a link) owned by `owner`, writable by nobody else, in a directory
// of the same owner that nobody else may write to. Nothing otherwise: a file a
// user could write must never redirect the host's rooms.
std::optional<std::string> readSystemFile(const std::filesystem::path& path, uid_t owner);

// The trusted system file's value when there is one, else the built-in one;
// nothing when the chosen value is empty. The model checks the URL itself.
std::optional<std::string> current();

}  // namespace kestrune::SignalURLConfiguration
