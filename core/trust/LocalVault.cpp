/*
 * Moves JSON text in and out of the secret store under one fixed service name, with the account
 * choosing the item. The throwing calls sit on top of those that return errors: saveText throws
 * what writeText reports and loadData what readData reports, so store statuses are interpreted
 * once for each direction. The same size limit holds for writing a value and for parsing it back.
 */
#include "core/trust/LocalVault.hpp"

namespace kestrune::core {

namespace {

ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string LocalVault::encode(const nlohmann::json& json) {
  auto text = writeJsonText(json);
  if (text.size() > maximumValueBytes) throw JsonError("value too large for the vault");
  return text;
}

nlohmann::json LocalVault::decode(ByteView data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto json = parseJsonText(text, maximumValueBytes);
  if (!json) throw JsonError("stored value is not readable JSON");
  return std::move(*json);
}

// The size is tested here although writeText tests it again: there an oversized value becomes
// invalidMessage, and callers of the throwing side would get a ConnectError instead of the
// JsonError.
void LocalVault::saveText(std::string_view json, std::string_view account) const {
  if (json.size() > maximumValueBytes) throw JsonError("value too large for the vault");
  if (auto failure = writeText(json, account)) throw *failure;
}

std::optional<ConnectError> LocalVault::writeText(std::string_view json, std::string_view account) const {
  if (json.size() > maximumValueBytes) return ConnectError::invalidMessage();
  auto status = store_.update(service, account, bytesOf(json));
  // Only a missing item leads to an add: any other failed update is reported
  // as it is, so a locked or broken store is never papered over by a second item.
  if (status == SecretStore::itemNotFound) status = store_.add(service, account, bytesOf(json));
  if (status != SecretStore::success) return ConnectError::storage(status);
  return std::nullopt;
}

std::optional<Bytes> LocalVault::loadData(std::string_view account) const {
  auto data = readData(account);
  if (!data) throw data.error();
  return std::move(*data);
}

// A missing item is a success holding an empty optional, so callers test twice: first for failure,
// then for presence.
Expected<std::optional<Bytes>, ConnectError> LocalVault::readData(std::string_view account) const {
  auto copy = store_.copyData(service, account);
  if (copy.status == SecretStore::itemNotFound) return std::optional<Bytes>();
  if (copy.status != SecretStore::success) return Unexpected{ConnectError::storage(copy.status)};
  // Success without bytes is a failure too, not a missing item; the error then carries status 0,
  // as there is no failing status to pass on.
  if (!copy.data) return Unexpected{ConnectError::storage(SecretStore::success)};
  return std::optional<Bytes>(std::move(copy.data));
}

void LocalVault::remove(std::string_view account) const {
  const auto status = store_.remove(service, account);
  if (status != SecretStore::success && status != SecretStore::itemNotFound)
    throw ConnectError::storage(status);
}

}  // namespace kestrune::core
