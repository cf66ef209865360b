/*
 * Answers secret store calls from a map keyed by service and account together. The four overridden
 * operations first pass through injected(), which counts the call and may answer a chosen failure
 * before any item is touched. put() and item() skip that step, so tests can arrange and inspect
 * contents without disturbing the counts.
 */
#include "tests/support/fakes/InMemorySecretStore.hpp"

namespace kestrune::test {

std::optional<core::SecretStore::Status> InMemorySecretStore::injected(Operation operation) {
  // Counted before the failure lookup, so calls that are made to fail show up in calls() too.
  ++calls_[operation];
  const auto it = failures_.find(operation);
  // A stored success means no failure, which is how failOperation clears an earlier one.
  if (it == failures_.end() || it->second == success) return std::nullopt;
  return it->second;
}

core::SecretStore::Status InMemorySecretStore::update(std::string_view service, std::string_view account,
                                                      core::ByteView data) {
  if (auto status = injected(Operation::update)) return *status;
  const auto it = items_.find(key(service, account));
  if (it == items_.end()) return itemNotFound;
  it->second.assign(data.begin(), data.end());
  return success;
}

core::SecretStore::Status InMemorySecretStore::add(std::string_view service, std::string_view account,
                                                   core::ByteView data) {
  if (auto status = injected(Operation::add)) return *status;
  // try_emplace leaves the existing bytes untouched when the key is taken.
  const auto [it, added] = items_.try_emplace(key(service, account), data.begin(), data.end());
  return added ? success : duplicateItem;
}

core::SecretStore::Copy InMemorySecretStore::copyData(std::string_view service, std::string_view account) {
  if (auto status = injected(Operation::copy)) return {*status, std::nullopt};
  const auto it = items_.find(key(service, account));
  if (it == items_.end()) return {itemNotFound, std::nullopt};
  // Checked after the lookup, so a missing item still answers itemNotFound.
  if (copyWithoutData_) return {success, std::nullopt};
  return {success, it->second};
}

core::SecretStore::Status InMemorySecretStore::remove(std::string_view service, std::string_view account) {
  if (auto status = injected(Operation::remove)) return *status;
  return items_.erase(key(service, account)) > 0 ? success : itemNotFound;
}

void InMemorySecretStore::put(std::string service, std::string account, core::Bytes data) {
  // Overwrites an existing item, where add would refuse it.
  items_[{std::move(service), std::move(account)}] = std::move(data);
}

std::optional<core::Bytes> InMemorySecretStore::item(std::string_view service,
                                                     std::string_view account) const {
  const auto it = items_.find(key(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t InMemorySecretStore::calls(Operation operation) const {
  const auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace kestrune::test
