#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/json/JsonObject.hpp"
#include "core/protocol/ConnectError.hpp"
#include "core/trust/SecretStore.hpp"

namespace kestrune::core {

// Small records kept in the secure store, one item per account, each value as
// its JSON text. The vault knows nothing of the records themselves.
//
// Failures are thrown: every failing store status as ConnectError::storage with
// that status, a value that cannot be written or a stored item that does not
// read as the requested type as JsonError. Missing items are not failures.
// The vault holds no state beyond the store it was given and keeps no copy of
// any value; it neither retries nor logs.
class LocalVault {
 public:
  // The one service name of every item; the account tells the items apart.
  static constexpr std::string_view service = "com.ombrel.kestrune.local.v1";
  // Far above the largest record the host keeps (a list of trusted devices),
  // low enough that a damaged item cannot make a load parse megabytes.
  static constexpr std::size_t maximumValueBytes = 1024 * 1024;

  explicit LocalVault(SecretStore& store) : store_(store) {}

  // The encoded text and the bytes read back hold the records' secrets in
  // the clear: each is wiped as soon as it has been used.
  template <class T>
  void save(const T& value, std::string_view account) const {
    auto text = encode(JsonValue<T>::write(value));
    const WipeOnExit wiped(text);
    saveText(text, account);
  }

  template <class T>
  std::optional<T> load(std::string_view account) const {
    auto data = loadData(account);
    if (!data) return std::nullopt;
    const WipeOnExit wiped(*data);
    return JsonValue<T>::read(decode(*data));
  }

  // The same without throwing, for callers that go on after a failure: a
  // failing store status as ConnectError::storage, a value that cannot be
  // written or an item that does not read as T as ConnectError::invalidMessage.
  template <class T>
  Expected<std::optional<T>, ConnectError> read(std::string_view account) const {
    auto data = readData(account);
    if (!data) return Unexpected{data.error()};
    if (!*data) return std::optional<T>();
    const WipeOnExit wiped(**data);
    const std::string_view text(reinterpret_cast<const char*>((*data)->data()), (*data)->size());
    auto json = parseJsonText(text, maximumValueBytes);
    if (!json) return Unexpected{ConnectError::invalidMessage()};
    // The record readers report a wrong shape by throwing; it stops here.
    try {
      return std::optional<T>(JsonValue<T>::read(*json));
    } catch (const JsonError&) {
      return Unexpected{ConnectError::invalidMessage()};
    }
  }
  template <class T>
  std::optional<ConnectError> write(const T& value, std::string_view account) const {
    std::string text;
    const WipeOnExit wiped(text);
    try {
      text = writeJsonText(JsonValue<T>::write(value));
    } catch (const JsonError&) {
      return ConnectError::invalidMessage();
    }
    return writeText(text, account);
  }

  // Deleting an account that has no item succeeds.
  void remove(std::string_view account) const;

  // The byte-level halves of save and load, for callers that hold JSON text.
  void saveText(std::string_view json, std::string_view account) const;
  std::optional<Bytes> loadData(std::string_view account) const;
  Expected<std::optional<Bytes>, ConnectError> readData(std::string_view account) const;
  std::optional<ConnectError> writeText(std::string_view json, std::string_view account) const;

 private:
  static std::string encode(const nlohmann::json& json);
  static nlohmann::json decode(ByteView data);

  SecretStore& store_;
};

}  // namespace kestrune::core
