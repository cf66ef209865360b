/*
 * Finds the desktop's wallpaper file by reading GSettings string keys. stringSetting() checks
 * schema, key and value type before it reads, and turns each failed check into an empty result.
 * pictureFile() uses it first for the colour scheme, then for the picture URI that fits, and
 * converts that URI to a local path.
 */
#include "platform/gio/GSettingsWallpaperSetting.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace kestrune::GSettingsWallpaperSetting {

namespace {

constexpr const char* backgroundSchema = "org.gnome.desktop.background";
constexpr const char* interfaceSchema = "org.gnome.desktop.interface";

struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct Freer {
  void operator()(gchar* text) const { g_free(text); }
};
using Text = std::unique_ptr<gchar, Freer>;

// GSettings aborts on an unknown schema or key, so both are looked up first.
std::unique_ptr<GSettingsSchema, SchemaUnref> lookup(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  // TRUE also searches the parents of the default source, where system-wide schemas can sit behind
  // a user's own.
  return std::unique_ptr<GSettingsSchema, SchemaUnref>(g_settings_schema_source_lookup(source, id, TRUE));
}

std::optional<std::string> stringSetting(const char* schemaID, const char* key) {
  auto schema = lookup(schemaID);
  if (!schema || !g_settings_schema_has_key(schema.get(), key)) return std::nullopt;
  std::unique_ptr<GSettings, ObjectUnref> settings(g_settings_new_full(schema.get(), nullptr, nullptr));
  if (!settings) return std::nullopt;
  std::unique_ptr<GSettingsSchemaKey, decltype(&g_settings_schema_key_unref)> schemaKey(
      g_settings_schema_get_key(schema.get(), key), &g_settings_schema_key_unref);
  // g_settings_get_string() may only be used on a string-typed key, so another type ends here.
  if (!g_variant_type_equal(g_settings_schema_key_get_value_type(schemaKey.get()), G_VARIANT_TYPE_STRING))
    return std::nullopt;
  Text value(g_settings_get_string(settings.get(), key));
  if (!value) return std::nullopt;
  return std::string(value.get());
}

}  // namespace

std::optional<std::filesystem::path> pictureFile() {
  const auto scheme = stringSetting(interfaceSchema, "color-scheme");
  std::optional<std::string> uri;
  if (scheme && *scheme == "prefer-dark") uri = stringSetting(backgroundSchema, "picture-uri-dark");
  // Under a dark scheme a missing or empty picture-uri-dark falls back to picture-uri; any other
  // scheme, or none, comes here with uri unset.
  if (!uri || uri->empty()) uri = stringSetting(backgroundSchema, "picture-uri");
  if (!uri || uri->empty()) return std::nullopt;
  Text path(g_filename_from_uri(uri->c_str(), nullptr, nullptr));
  if (!path) return std::nullopt;
  return std::filesystem::path(path.get());
}

}  // namespace kestrune::GSettingsWallpaperSetting
