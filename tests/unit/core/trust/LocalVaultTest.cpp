/*
 * Tests the vault that keeps typed values as JSON text in a secret store, with an in-memory store
 * standing in for the real one. Values go in through the vault and are inspected in the store, or
 * are planted in the store and read through the vault, so the stored format is checked apart from
 * the round trip. The fake also counts calls and can be told to fail an operation, which shows the
 * order of store calls and how their statuses come out. Errors are checked in both styles, as
 * exceptions from `save`, `load` and `remove` and as values from `read` and `write`.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/base/Uuid.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/trust/LocalVault.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"

using namespace kestrune::core;
using kestrune::test::InMemorySecretStore;
using Operation = InMemorySecretStore::Operation;

namespace {

// A missing item becomes "(none)", so it can be compared and printed like any other and differs
// from an item that is present but empty.
std::string text(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
}

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The status a call failed with, or nothing when it did not throw ConnectError.
std::optional<std::int32_t> storageStatus(const std::function<void()>& call) {
  // Only `ConnectError` is caught. A `JsonError` would pass through and fail the calling test
  // instead of looking like a call that succeeded.
  try {
    call();
  } catch (const ConnectError& error) {
    EXPECT_EQ(error.kind(), ConnectError::Kind::storage);
    return error.status();
  }
  return std::nullopt;
}

class LocalVaultTest : public ::testing::Test {
 protected:
  // Must stay declared before `vault`, which is constructed from it; members are initialised in
  // order of declaration. Each test gets a fresh pair, so call counts start at zero.
  InMemorySecretStore store;
  LocalVault vault{store};
};

}  // namespace

TEST_F(LocalVaultTest, SaveAddsThenReplacesInPlace) {
  const auto endpoint = ConnectionEndpoint{"203.0.113.9", 52781};
  vault.save(endpoint, "host.external.v1");
  EXPECT_EQ(store.calls(Operation::add), 1u);
  EXPECT_EQ(vault.load<ConnectionEndpoint>("host.external.v1"), endpoint);

  const auto moved = ConnectionEndpoint{"203.0.113.10", 443};
  vault.save(moved, "host.external.v1");
  // The count is a running total, so 1 means that the second save added nothing.
  EXPECT_EQ(store.calls(Operation::add), 1u) << "the second save must update, not add";
  EXPECT_EQ(store.itemCount(), 1u);
  EXPECT_EQ(vault.load<ConnectionEndpoint>("host.external.v1"), moved);
}

TEST_F(LocalVaultTest, ItemsHoldTheValuesJsonText) {
  // Parsed from lower case but stored in upper case, so the text in the store does not depend on
  // how the UUID was written.
  const auto id = *Uuid::parse("0f8e2a6c-3b1d-4c5e-9a7b-112233445566");
  vault.save(id, "host.identity.v1");
  EXPECT_EQ(text(store.item(LocalVault::service, "host.identity.v1")),
            "\"0F8E2A6C-3B1D-4C5E-9A7B-112233445566\"");

  vault.save(Bytes(32, 0xAB), "host.presence.master.v1");
  const auto secret = text(store.item(LocalVault::service, "host.presence.master.v1"));
  // 32 bytes make 11 groups of up to three, hence 11 * 4 = 44 base64 characters, and the two
  // quotes bring it to 46.
  EXPECT_EQ(secret.size(), 46u);  // a bare JSON string of 44 base64 characters
  EXPECT_EQ(vault.load<Bytes>("host.presence.master.v1"), Bytes(32, 0xAB));

  // An empty list is stored as an item of its own, which keeps it distinct from a list that was
  // not saved.
  vault.save(std::vector<ConnectionEndpoint>{}, "host.devices.v1");
  EXPECT_EQ(text(store.item(LocalVault::service, "host.devices.v1")), "[]");

  // Items written by earlier runs, with keys in any order and lower-case UUIDs, keep reading.
  store.put(std::string(LocalVault::service), "old", bytes(R"({"port":8,"host":"example.test","extra":1})"));
  // The unknown key "extra" is ignored, so an item with more fields than the type has can still be
  // read.
  EXPECT_EQ(vault.load<ConnectionEndpoint>("old"), (ConnectionEndpoint{"example.test", 8}));
  store.put(std::string(LocalVault::service), "id", bytes("\"0f8e2a6c-3b1d-4c5e-9a7b-112233445566\""));
  EXPECT_EQ(vault.load<Uuid>("id"), id);
}

TEST_F(LocalVaultTest, MissingItemsAreNotErrors) {
  EXPECT_EQ(vault.load<Uuid>("host.identity.v1"), std::nullopt);
  vault.save(std::string("x"), "a");
  vault.remove("a");
  EXPECT_EQ(vault.load<std::string>("a"), std::nullopt);
  // Removing an item twice, or one that was not saved, counts as success, so callers need not
  // check first.
  EXPECT_NO_THROW(vault.remove("a"));
  EXPECT_NO_THROW(vault.remove("never-saved"));
}

TEST_F(LocalVaultTest, OtherServicesAreUntouched) {
  // The same account name under another service. The vault must neither read this item nor remove
  // it along with its own, which is why one item is left at the end.
  store.put("com.example.other", "host.identity.v1", bytes("\"theirs\""));
  EXPECT_EQ(vault.load<std::string>("host.identity.v1"), std::nullopt);
  vault.save(std::string("ours"), "host.identity.v1");
  vault.remove("host.identity.v1");
  EXPECT_EQ(text(store.item("com.example.other", "host.identity.v1")), "\"theirs\"");
  EXPECT_EQ(store.itemCount(), 1u);
}

TEST_F(LocalVaultTest, UndecodableItemsFailWithTheReadersError) {
  // One planted item fails for two types: as an endpoint it lacks the port, and as a UUID it is an
  // object where a string is needed.
  store.put(std::string(LocalVault::service), "wrong-type", bytes(R"({"host":"h"})"));
  store.put(std::string(LocalVault::service), "not-json", bytes("\x01garbage"));
  // With its two quotes the text is `maximumValueBytes` + 2 bytes long, just over the limit,
  // though it is valid JSON.
  store.put(std::string(LocalVault::service), "huge",
            bytes("\"" + std::string(LocalVault::maximumValueBytes, 'a') + "\""));
  EXPECT_THROW(vault.load<ConnectionEndpoint>("wrong-type"), JsonError);
  EXPECT_THROW(vault.load<Uuid>("wrong-type"), JsonError);
  EXPECT_THROW(vault.load<std::string>("not-json"), JsonError);
  EXPECT_THROW(vault.load<std::string>("huge"), JsonError);
}

TEST_F(LocalVaultTest, UnwritableValuesNeverReachTheStore) {
  // Infinity has no JSON form, the second string is malformed UTF-8, and the third exceeds the
  // limit once quoted. Encoding has to finish before the first store call, or a refused value
  // could already have touched an existing item.
  EXPECT_THROW(vault.save(std::numeric_limits<double>::infinity(), "a"), JsonError);
  EXPECT_THROW(vault.save(std::string("\xC3\x28"), "a"), JsonError);
  EXPECT_THROW(vault.save(std::string(LocalVault::maximumValueBytes, 'a'), "a"), JsonError);
  EXPECT_EQ(store.calls(Operation::update) + store.calls(Operation::add), 0u);
}

TEST(LocalVault, StoreFailuresCarryTheirStatus) {
  // `save` and `saveExisting` make the same vault call; they differ in whether the store already
  // holds an item.
  enum class Call { save, saveExisting, load, remove };
  struct Case {
    const char* name;
    Call call;
    Operation failing;
    std::int32_t status;
  };
  // A save tries the update first, even on an empty store, so the second row fails there with
  // nothing saved. In the third row the update finds no item and the add that follows fails; its
  // `duplicateItem` status is passed on.
  const Case cases[] = {
      {"save, update locked", Call::saveExisting, Operation::update, SecretStore::interactionNotAllowed},
      {"save, update unavailable", Call::save, Operation::update, SecretStore::notAvailable},
      {"save, add after a missing item", Call::save, Operation::add, SecretStore::duplicateItem},
      {"load", Call::load, Operation::copy, -1},
      {"delete", Call::remove, Operation::remove, SecretStore::internalFailure},
  };
  for (const auto& c : cases) {
    InMemorySecretStore store;
    const LocalVault vault{store};
    // Planted before the failure is armed. Every call but `save` needs an item to work on.
    if (c.call != Call::save) store.put(std::string(LocalVault::service), "a", bytes("\"old\""));
    store.failOperation(c.failing, c.status);
    const auto status = storageStatus([&] {
      switch (c.call) {
        case Call::save:
        case Call::saveExisting:
          vault.save(std::string("new"), "a");
          break;
        case Call::load:
          (void)vault.load<std::string>("a");
          break;
        case Call::remove:
          vault.remove("a");
          break;
      }
    });
    // `storageStatus` gives nothing when no `ConnectError` was thrown, so a failure that was
    // swallowed also shows up here.
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(ConnectError::storage(c.status).errorDescription(),
              "기기 보안 저장소 오류 (" + std::to_string(c.status) + ").");
    // Only a missing item may lead to an add. Any other update failure has to end the save.
    if (c.failing == Operation::update) {
      EXPECT_EQ(store.calls(Operation::add), 0u) << c.name << ": a failed update must not add";
    }
    // A failed call must leave the old value as it was. The `save` rows are left out because they
    // start without one.
    if (c.call != Call::save) {
      EXPECT_EQ(text(store.item(LocalVault::service, "a")), "\"old\"") << c.name;
    }
  }

  // Holds one item despite its name. The copy succeeds but brings no data, which must not pass for
  // a missing item, since `load` reports that as an empty optional.
  InMemorySecretStore empty;
  empty.put(std::string(LocalVault::service), "a", bytes("\"v\""));
  empty.answerCopyWithoutData(true);
  EXPECT_EQ(storageStatus([&] { (void)LocalVault{empty}.load<std::string>("a"); }), 0)
      << "an item without data is a storage failure with status 0";
}

// The launch's load goes on after a failure, so the non-throwing pair reports
// each outcome the throwing one has as a value.
TEST(LocalVault, ReadAndWriteReportFailuresAsValues) {
  InMemorySecretStore store;
  const LocalVault vault{store};
  store.put(std::string(LocalVault::service), "wrong-type", bytes(R"({"host":"h"})"));
  store.put(std::string(LocalVault::service), "not-json", bytes("\x01garbage"));
  store.put(std::string(LocalVault::service), "huge",
            bytes("\"" + std::string(LocalVault::maximumValueBytes, 'a') + "\""));
  // For `write` an empty result means success; a value is the error.
  EXPECT_EQ(vault.write(std::string("v"), "a"), std::nullopt);
  // The result has two layers: the outer one tells whether reading worked, the inner one whether
  // there was an item. "missing" is therefore a success holding nothing.
  const auto read = vault.read<std::string>("a");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::optional<std::string>("v"));
  const auto missing = vault.read<std::string>("missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  for (const char* account : {"wrong-type", "not-json", "huge"}) {
    // All three are asked for as a UUID. The `JsonError` that `load` would throw arrives here as
    // `invalidMessage`, whatever made the text unreadable.
    const auto failed = vault.read<Uuid>(account);
    ASSERT_FALSE(failed) << account;
    EXPECT_EQ(failed.error().kind(), ConnectError::Kind::invalidMessage) << account;
  }
  EXPECT_EQ(vault.write(std::string("\xC3\x28"), "b"), ConnectError::invalidMessage());
  EXPECT_EQ(vault.write(std::string(LocalVault::maximumValueBytes, 'a'), "b"),
            ConnectError::invalidMessage());
  // Neither refused write left anything behind.
  EXPECT_FALSE(store.item(LocalVault::service, "b"));

  // Failures are armed only now, so the reads and writes above meet a working store. Item "a"
  // still exists, yet the read must report the lock and not an absent item.
  store.failOperation(Operation::copy, SecretStore::interactionNotAllowed);
  const auto locked = vault.read<std::string>("a");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), ConnectError::storage(SecretStore::interactionNotAllowed));
  store.failOperation(Operation::update, SecretStore::notAvailable);
  EXPECT_EQ(vault.write(std::string("w"), "a"), ConnectError::storage(SecretStore::notAvailable));
}
