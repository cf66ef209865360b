#pragma once

#include <filesystem>
#include <optional>

namespace kestrune {

// The GNOME desktop's configured picture (org.gnome.desktop.background
// picture-uri, or picture-uri-dark under a dark colour scheme), read through
// GSettings when that schema is installed.
namespace GSettingsWallpaperSetting {

// The picture's local path; nothing without the schema, for a non-file URI or an empty setting.
std::optional<std::filesystem::path> pictureFile();

}  // namespace GSettingsWallpaperSetting

}  // namespace kestrune
