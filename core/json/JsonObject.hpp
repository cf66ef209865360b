#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/Base64.hpp"
#include "core/base/ByteBuffer.hpp"
#include "core/base/Date.hpp"
#include "core/base/EnumWire.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"

namespace kestrune::core {

// A record's JSON did not have the shape its type needs. Internal to record
// readers: public decoders turn it into their own error.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses JSON text of at most `maximumBytes`, nested at most `maximumDepth` deep.
std::optional<nlohmann::json> parseJsonText(std::string_view text, std::size_t maximumBytes,
                                            int maximumDepth = 32);
// Compact text of a record; throws JsonError for a value that cannot be written.
std::string writeJsonText(const nlohmann::json& json);

// The value conventions of every wire and stored record, one reader and one
// writer per field type. Records with fromJson/toJson nest through these too.
template <class T, class = void>
struct JsonValue;

template <>
struct JsonValue<bool> {
  static bool read(const nlohmann::json& j) {
    if (!j.is_boolean()) throw JsonError("expected a boolean");
    return j.get<bool>();
  }
  static nlohmann::json write(bool v) { return v; }
};

// Integers are checked against their field's width. A whole-valued float (34.0)
// reads as the integer, as the companion's platform reader does; 34.5 does not.
template <class T>
struct JsonValue<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T read(const nlohmann::json& j) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw JsonError("integer out of range");
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      const auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) throw JsonError("integer out of range");
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          throw JsonError("integer out of range");
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          throw JsonError("integer out of range");
      }
      return static_cast<T>(v);
    }
    if (j.is_number_float()) {
      const double v = j.get<double>();
      if (!std::isfinite(v) || std::trunc(v) != v) throw JsonError("expected an integer");
      // Compare in double against bounds that are exactly representable.
      const double low = static_cast<double>(std::numeric_limits<T>::min());
      const double highExclusive = std::ldexp(1.0, std::numeric_limits<T>::digits);
      if (v < low || v >= highExclusive) throw JsonError("integer out of range");
      return static_cast<T>(v);
    }
    throw JsonError("expected an integer");
  }
  static nlohmann::json write(T v) { return v; }
};

template <>
struct JsonValue<double> {
  static double read(const nlohmann::json& j) {
    if (!j.is_number()) throw JsonError("expected a number");
    return j.get<double>();
  }
  static nlohmann::json write(double v) {
    if (!std::isfinite(v)) throw JsonError("non-finite number");
    return v;
  }
};

template <>
struct JsonValue<std::string> {
  static std::string read(const nlohmann::json& j) {
    if (!j.is_string()) throw JsonError("expected a string");
    return j.get<std::string>();
  }
  static nlohmann::json write(const std::string& v) { return v; }
};

template <>
struct JsonValue<Bytes> {
  static Bytes read(const nlohmann::json& j) {
    if (!j.is_string()) throw JsonError("expected base64 text");
    auto bytes = base64Decode(j.get_ref<const std::string&>());
    if (!bytes) throw JsonError("invalid base64");
    return std::move(*bytes);
  }
  static nlohmann::json write(const Bytes& v) { return base64Encode(v); }
};

// Key material reads into self-wiping storage straight from the decoder.
template <>
struct JsonValue<SecretBytes> {
  static SecretBytes read(const nlohmann::json& j) { return SecretBytes(JsonValue<Bytes>::read(j)); }
  static nlohmann::json write(const SecretBytes& v) { return base64Encode(v.bytes()); }
};

template <>
struct JsonValue<Uuid> {
  static Uuid read(const nlohmann::json& j) {
    if (!j.is_string()) throw JsonError("expected a UUID");
    auto uuid = Uuid::parse(j.get_ref<const std::string&>());
    if (!uuid) throw JsonError("invalid UUID");
    return *uuid;
  }
  static nlohmann::json write(const Uuid& v) { return v.uuidString(); }
};

template <>
struct JsonValue<Date> {
  static Date read(const nlohmann::json& j) { return Date{JsonValue<double>::read(j)}; }
  static nlohmann::json write(const Date& v) { return JsonValue<double>::write(v.secondsSinceReferenceDate); }
};

template <WireEnum E>
struct JsonValue<E> {
  static E read(const nlohmann::json& j) {
    if (!j.is_string()) throw JsonError("expected an enumeration name");
    auto value = fromWireName<E>(j.get_ref<const std::string&>());
    if (!value) throw JsonError("unknown enumeration name");
    return *value;
  }
  static nlohmann::json write(E v) { return std::string(wireName(v)); }
};

template <class T>
struct JsonValue<T, std::void_t<decltype(T::fromJson(std::declval<const nlohmann::json&>()))>> {
  static T read(const nlohmann::json& j) { return T::fromJson(j); }
  static nlohmann::json write(const T& v) { return v.toJson(); }
};

template <class T>
struct JsonValue<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static std::vector<T> read(const nlohmann::json& j) {
    if (!j.is_array()) throw JsonError("expected an array");
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& element : j) out.push_back(JsonValue<T>::read(element));
    return out;
  }
  static nlohmann::json write(const std::vector<T>& v) {
    auto array = nlohmann::json::array();
    for (const auto& element : v) array.push_back(JsonValue<T>::write(element));
    return array;
  }
};

// Reads the fields of one JSON object. A missing key or null is absent;
// unknown keys are ignored.
class JsonObjectReader {
 public:
  explicit JsonObjectReader(const nlohmann::json& json) : json_(json) {
    if (!json_.is_object()) throw JsonError("expected an object");
  }

  template <class T>
  T required(const char* key) const {
    auto value = optional<T>(key);
    if (!value) throw JsonError(std::string("missing key ") + key);
    return std::move(*value);
  }

  template <class T>
  std::optional<T> optional(const char* key) const {
    const auto it = json_.find(key);
    if (it == json_.end() || it->is_null()) return std::nullopt;
    return JsonValue<T>::read(*it);
  }

  // One entry of a record's key table: an optional member is read as
  // optional, any other as required.
  template <class T>
  void read(const char* key, std::optional<T>& field) const {
    field = optional<T>(key);
  }
  template <class T>
  void read(const char* key, T& field) const {
    field = required<T>(key);
  }

 private:
  const nlohmann::json& json_;
};

// Builds one JSON object; an absent optional leaves its key out, never null.
class JsonObjectWriter {
 public:
  template <class T>
  void set(const char* key, const T& value) {
    json_[key] = JsonValue<T>::write(value);
  }

  template <class T>
  void setOptional(const char* key, const std::optional<T>& value) {
    if (value) set(key, *value);
  }

  // One entry of a record's key table, the counterpart of JsonObjectReader::read.
  template <class T>
  void write(const char* key, const std::optional<T>& field) {
    setOptional(key, field);
  }
  template <class T>
  void write(const char* key, const T& field) {
    set(key, field);
  }

  nlohmann::json take() { return std::move(json_); }

 private:
  nlohmann::json json_ = nlohmann::json::object();
};

}  // namespace kestrune::core
