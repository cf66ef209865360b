#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/trust/SecretStore.hpp"

namespace kestrune::test {

// A secret store held in memory, with the Keychain's answers (itemNotFound,
// duplicateItem on a second add) and switches to make each operation fail.
class InMemorySecretStore final : public core::SecretStore {
 public:
  enum class Operation { update, add, copy, remove };

  Status update(std::string_view service, std::string_view account, core::ByteView data) override;
  Status add(std::string_view service, std::string_view account, core::ByteView data) override;
  Copy copyData(std::string_view service, std::string_view account) override;
  Status remove(std::string_view service, std::string_view account) override;

  // Every later call of the operation answers this status without effect;
  // success clears it.
  void failOperation(Operation operation, Status status) { failures_[operation] = status; }
  // A copy that succeeds but hands back no bytes.
  void answerCopyWithoutData(bool on) { copyWithoutData_ = on; }

  void put(std::string service, std::string account, core::Bytes data);
  std::optional<core::Bytes> item(std::string_view service, std::string_view account) const;
  std::size_t itemCount() const { return items_.size(); }
  std::size_t calls(Operation operation) const;

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
  }
  std::optional<Status> injected(Operation operation);

  std::map<Key, core::Bytes> items_;
  std::map<Operation, Status> failures_;
  std::map<Operation, std::size_t> calls_;
  bool copyWithoutData_ = false;
};

}  // namespace kestrune::test
