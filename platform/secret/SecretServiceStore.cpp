/*
 * Keeps secrets in the desktop's keyring by talking to the Secret Service through libsecret, and
 * presents its asynchronous calls as blocking ones. Each public operation checks its two texts and
 * enters Connection::perform, which sets one deadline for all the calls the operation makes. Those
 * calls go through run, which waits on a private main context and gives up when the deadline and a
 * short grace have passed. Errors become statuses in statusFor, and a service that did not answer
 * is dropped, so that ensureService opens a new one for the next operation.
 */
#include "platform/secret/SecretServiceStore.hpp"

#include <libsecret/secret.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;
using Status = core::SecretStore::Status;
using core::SecretStore;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

// Unreferencing alone would leave an attached source alive in its context, where it could still
// fire; destroying detaches it first.
struct SourceDestroy {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// What the desktop's store shows for an item, and the attributes that key it.
constexpr const char* schemaName = "com.ombrel.kestrune.Secret";
constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";
constexpr const char* contentType = "application/octet-stream";

// After cancelling, how long a call may still take to report its cancellation
// before the store gives up on it.
constexpr std::chrono::milliseconds cancellationGrace{500};

// Sorts failures by what a caller can do about them: locked, not found, service out of reach, or
// anything else. A null error, from a call that failed without giving a reason, counts as
// internal.
Status statusFor(const GError* error) {
  if (error == nullptr) return SecretStore::internalFailure;
  // Calls are cancelled by run when the deadline has passed, so a cancellation means that the
  // service was too slow.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return SecretStore::notAvailable;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return SecretStore::interactionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return SecretStore::itemNotFound;
      default:
        return SecretStore::internalFailure;
    }
  }
  // The listed codes mean that the service is absent, could not be started or did not reply. Other
  // D-Bus errors are internal failures.
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return SecretStore::notAvailable;
      default:
        return SecretStore::internalFailure;
    }
  }
  // Failures to reach the session bus at all (no address, refused socket).
  if (error->domain == G_IO_ERROR) return SecretStore::notAvailable;
  return SecretStore::internalFailure;
}

// D-Bus strings must be UTF-8 without NUL; anything else would abort inside
// GLib or silently name another item.
bool isUsableAttribute(std::string_view text) {
  // The texts are later copied as C strings, where "a", NUL, "b" would shrink to "a". The length
  // is passed on because a string_view need not end in NUL.
  return text.find('\0') == std::string_view::npos && g_utf8_validate(text.data(), text.size(), nullptr);
}

// One asynchronous call's outcome. When a wait gives up, the callback still
// arrives later and then owns (and frees) this record.
struct Completion {
  GAsyncResult* result = nullptr;
  bool abandoned = false;
};

// The result is borrowed for the length of this callback, so a reference is taken for run, which
// adopts it. An abandoned record has no reader left and is freed here.
void onReady(GObject*, GAsyncResult* result, gpointer data) {
  auto* completion = static_cast<Completion*>(data);
  if (completion->abandoned) {
    delete completion;
    return;
  }
  completion->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Returning G_SOURCE_REMOVE makes the timer fire once.
gboolean cancelCall(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean flagExpired(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Rounds up, so that a timer does not fire before its deadline: 0.2 ms left gives 1. A deadline
// that has passed gives 0, which also keeps a negative number out of the unsigned result.
guint millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<guint>(left) : 0;
}

}  // namespace

// The D-Bus side of the store: a private main context, the opened service and
// the item schema. Every public operation pushes the context for its duration,
// so libsecret's replies and signals are dispatched there and nowhere else.
class SecretServiceStore::Connection {
 public:
  using Starter = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

  explicit Connection(std::chrono::milliseconds callTimeout)
      : callTimeout_(callTimeout), context_(g_main_context_new()) {
    schema_.name = schemaName;
    // Without flags, libsecret also matches the schema name, so items that other programs keep
    // under the same service and account are not found.
    schema_.flags = SECRET_SCHEMA_NONE;
    // schema_ starts zeroed, so the entry after these two has a null name and ends the list.
    schema_.attributes[0] = {serviceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {accountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  ~Connection() {
    // Pushed again because the service is released outside perform, and its tear-down has to reach
    // this context.
    g_main_context_push_thread_default(context_.get());
    service_.reset();
    // Let the proxies' tear-down callbacks run before the context goes.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }

  // Runs one operation with the context pushed and the deadline set.
  template <class Operation>
  auto perform(Operation&& operation) {
    g_main_context_push_thread_default(context_.get());
    // One deadline for the whole operation: with a timeout of 5000 ms, opening the service for
    // 3000 ms leaves 2000 ms for the search.
    const auto deadline = Clock::now() + callTimeout_;
    // What the operation holds locally, such as found items, is released before the context is
    // popped.
    auto outcome = operation(deadline);
    g_main_context_pop_thread_default(context_.get());
    return outcome;
  }

  // Opens the service on first use and keeps it, so later operations skip the call. On failure
  // service_ stays empty and the next operation tries again.
  Status ensureService(Clock::time_point deadline) {
    if (service_) return SecretStore::success;
    auto result = run(
        [](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable,
                              callback, data);
        },
        deadline);
    if (!result) return SecretStore::notAvailable;
    GError* error = nullptr;
    SecretService* service = secret_service_open_finish(result.get(), &error);
    if (service == nullptr) return fail(error);
    service_.reset(service);
    return SecretStore::success;
  }

  // The matches of a search; success comes with at least one item, since an empty list gets its
  // status from nothingFound.
  struct Search {
    Status status = SecretStore::success;
    std::vector<ObjectPtr<SecretItem>> items;
  };

  // Finds the items stored under this service and account. SECRET_SEARCH_ALL asks for every match
  // where libsecret would otherwise return one, so that update and remove also reach duplicates.
  Search search(std::string_view service, std::string_view account, SecretSearchFlags flags,
                Clock::time_point deadline) {
    if (const auto status = ensureService(deadline); status != SecretStore::success) return {status, {}};
    const std::string serviceText(service), accountText(account);
    std::unique_ptr<GHashTable, HashTableUnref> attributes(attributesFor(serviceText, accountText));
    // Stays valid up to the finish call: run drops service_ when it returns null, and then this
    // method returns at once.
    SecretService* secretService = service_.get();
    auto result = run(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          secret_service_search(secretService, &schema_, attributes.get(),
                                static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), cancellable,
                                callback, data);
        },
        deadline);
    if (!result) return {SecretStore::notAvailable, {}};
    GError* error = nullptr;
    GList* found = secret_service_search_finish(secretService, result.get(), &error);
    // An empty list is a null pointer, just as a failure is, so the error tells them apart.
    if (error != nullptr) return {fail(error), {}};
    Search search;
    // Each pointer takes over the reference the list held, so afterwards the list's nodes are
    // freed but not the items.
    for (GList* node = found; node != nullptr; node = node->next)
      search.items.emplace_back(static_cast<SecretItem*>(node->data));
    g_list_free(found);
    if (search.items.empty()) search.status = nothingFound(deadline);
    return search;
  }

  // Replaces the value of an existing item and leaves its label and attributes as they are.
  Status setSecret(SecretItem* item, core::ByteView data, Clock::time_point deadline) {
    ValuePtr value(newValue(data));
    auto result = run(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
          secret_item_set_secret(item, value.get(), cancellable, callback, userData);
        },
        deadline);
    if (!result) return SecretStore::notAvailable;
    GError* error = nullptr;
    if (!secret_item_set_secret_finish(item, result.get(), &error)) return fail(error);
    return SecretStore::success;
  }

  struct Collection {
    Status status = SecretStore::success;
    ObjectPtr<SecretCollection> collection;
  };

  // The collection new items go to: the user's default keyring.
  Collection defaultCollection(Clock::time_point deadline) {
    if (const auto status = ensureService(deadline); status != SecretStore::success) return {status, nullptr};
    SecretService* secretService = service_.get();
    auto result = run(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
          secret_collection_for_alias(secretService, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                      cancellable, callback, userData);
        },
        deadline);
    if (!result) return {SecretStore::notAvailable, nullptr};
    GError* error = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(result.get(), &error));
    // The alias may be unset, which gives null without an error, so the two cases are tested
    // separately.
    if (error != nullptr) return {fail(error), nullptr};
    // A desktop without a default collection has nowhere to keep the item.
    if (!collection) return {SecretStore::notAvailable, nullptr};
    return {SecretStore::success, std::move(collection)};
  }

  // What an empty search means. A locked keyring hides its items from
  // searches, so "no item" is only the answer while it is unlocked; otherwise
  // a launch would take a locked keyring for an empty one.
  Status nothingFound(Clock::time_point deadline) {
    auto [status, collection] = defaultCollection(deadline);
    if (status != SecretStore::success) return status;
    return secret_collection_get_locked(collection.get()) ? SecretStore::interactionNotAllowed
                                                          : SecretStore::itemNotFound;
  }

  // Stores an item in the default collection. The lock is tested first, so a locked keyring is
  // reported without asking for the item to be created.
  Status create(std::string_view service, std::string_view account, core::ByteView data,
                Clock::time_point deadline) {
    const auto target = defaultCollection(deadline);
    if (target.status != SecretStore::success) return target.status;
    SecretCollection* collection = target.collection.get();
    if (secret_collection_get_locked(collection)) return SecretStore::interactionNotAllowed;

    const std::string serviceText(service), accountText(account);
    std::unique_ptr<GHashTable, HashTableUnref> attributes(attributesFor(serviceText, accountText));
    // The name a keyring manager shows for the item: account "token" gives "Kestrune token".
    const std::string label = "Kestrune " + accountText;
    ValuePtr value(newValue(data));
    auto result = run(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
          // With SECRET_ITEM_CREATE_REPLACE, an item that has the same attributes is overwritten
          // and no second one appears.
          secret_item_create(collection, &schema_, attributes.get(), label.c_str(), value.get(),
                             SECRET_ITEM_CREATE_REPLACE, cancellable, callback, userData);
        },
        deadline);
    if (!result) return SecretStore::notAvailable;
    GError* error = nullptr;
    ObjectPtr<SecretItem> item(secret_item_create_finish(result.get(), &error));
    if (!item) return fail(error);
    return SecretStore::success;
  }

  Status erase(SecretItem* item, Clock::time_point deadline) {
    auto result = run([&](GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer userData) { secret_item_delete(item, cancellable, callback, userData); },
                      deadline);
    if (!result) return SecretStore::notAvailable;
    GError* error = nullptr;
    if (!secret_item_delete_finish(item, result.get(), &error)) return fail(error);
    return SecretStore::success;
  }

 private:
  // Starts an asynchronous call and iterates the private context until it
  // completes, is cancelled at the deadline, or fails to report its
  // cancellation within the grace period. Null when the wait gave up.
  ObjectPtr<GAsyncResult> run(const Starter& start, Clock::time_point deadline) {
    // On the heap because the callback may come after this method has given up. It is freed below
    // when a result arrived, otherwise by onReady.
    auto* completion = new Completion;
    ObjectPtr<GCancellable> cancellable(g_cancellable_new());
    // A call past its deadline is still started, but already cancelled, so that its callback
    // arrives and settles the record in the usual way.
    if (millisecondsUntil(deadline) == 0) g_cancellable_cancel(cancellable.get());
    start(cancellable.get(), onReady, completion);

    bool expired = false;
    // The timers are attached to the private context, the one iterated below; they also wake the
    // blocking iteration when no reply comes.
    SourcePtr cancelTimer(g_timeout_source_new(millisecondsUntil(deadline)));
    // The source holds its own reference to the cancellable and drops it when it is destroyed.
    g_source_set_callback(cancelTimer.get(), cancelCall, g_object_ref(cancellable.get()), g_object_unref);
    g_source_attach(cancelTimer.get(), context_.get());
    // Counted from the operation's deadline and not from now, so several calls in one operation
    // share a single grace period: a timeout of 5000 ms ends the waiting at about 5500 ms.
    const auto giveUpAt = deadline + cancellationGrace;
    SourcePtr giveUpTimer(g_timeout_source_new(millisecondsUntil(giveUpAt)));
    // flagExpired writes to a local variable; expired is declared before the timer, so the timer
    // is destroyed first and cannot write to it afterwards.
    g_source_set_callback(giveUpTimer.get(), flagExpired, &expired, nullptr);
    g_source_attach(giveUpTimer.get(), context_.get());

    while (completion->result == nullptr && !expired) g_main_context_iteration(context_.get(), TRUE);

    // The result is tested and not expired, so a reply that arrives together with the last timer
    // still counts.
    if (completion->result == nullptr) {
      completion->abandoned = true;
      // The conversation is stuck; start over with a fresh service next time.
      service_.reset();
      return nullptr;
    }
    // Adopts the reference that onReady took; the record itself has served its purpose.
    ObjectPtr<GAsyncResult> result(completion->result);
    delete completion;
    return result;
  }

  // Takes ownership of the error, which may be null, and turns it into a status.
  Status fail(GError* error) {
    ErrorPtr owned(error);
    const auto status = statusFor(error);
    // A service that vanished or stopped answering is opened again next time.
    if (status == SecretStore::notAvailable) service_.reset();
    return status;
  }

  // The table owns copies of its texts: a call abandoned at its deadline may
  // still read them after this operation has returned.
  static GHashTable* attributesFor(const std::string& service, const std::string& account) {
    // The table frees its keys as well as its values, which is why the constant names are
    // duplicated too.
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup(serviceAttribute), g_strdup(service.c_str()));
    g_hash_table_insert(attributes, g_strdup(accountAttribute), g_strdup(account.c_str()));
    return attributes;
  }

  // libsecret copies the bytes, so data need not outlive the call. The length is given explicitly,
  // so a secret may contain NUL bytes.
  static SecretValue* newValue(core::ByteView data) {
    return secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                            contentType);
  }

  std::chrono::milliseconds callTimeout_;
  // Declared before service_ and therefore destroyed after it.
  std::unique_ptr<GMainContext, ContextUnref> context_;
  SecretSchema schema_{};
  ObjectPtr<SecretService> service_;
};

// Contacts nothing yet; the service is opened by the first operation. The timeout covers a whole
// operation, not each call within it.
SecretServiceStore::SecretServiceStore(std::chrono::milliseconds callTimeout)
    : connection_(std::make_unique<Connection>(callTimeout)) {}

// Defined here, where Connection is a complete type, as unique_ptr needs to delete it.
SecretServiceStore::~SecretServiceStore() = default;

// Gives a new value to the items already stored under this service and account; with none it
// reports what search found out, such as itemNotFound, and creates nothing.
SecretStore::Status SecretServiceStore::update(std::string_view service, std::string_view account,
                                               core::ByteView data) {
  if (!isUsableAttribute(service) || !isUsableAttribute(account)) return invalidParameter;
  return connection_->perform([&](Clock::time_point deadline) {
    auto found = connection_->search(service, account, SECRET_SEARCH_NONE, deadline);
    if (found.status != success) return found.status;
    // All items are tested before the first is written, so that a locked one does not leave the
    // duplicates with different values.
    for (const auto& item : found.items)
      if (secret_item_get_locked(item.get())) return interactionNotAllowed;
    for (const auto& item : found.items)
      if (const auto status = connection_->setSecret(item.get(), data, deadline); status != success)
        return status;
    return success;
  });
}

// Does not look for an existing item first: create replaces one with the same attributes, so
// adding twice leaves the later value.
SecretStore::Status SecretServiceStore::add(std::string_view service, std::string_view account,
                                            core::ByteView data) {
  if (!isUsableAttribute(service) || !isUsableAttribute(account)) return invalidParameter;
  return connection_->perform(
      [&](Clock::time_point deadline) { return connection_->create(service, account, data, deadline); });
}

// Returns the secret of the first unlocked match. The search is told to load the secrets, so
// reading one below needs no further call.
SecretStore::Copy SecretServiceStore::copyData(std::string_view service, std::string_view account) {
  if (!isUsableAttribute(service) || !isUsableAttribute(account)) return {invalidParameter, std::nullopt};
  return connection_->perform([&](Clock::time_point deadline) -> Copy {
    auto found = connection_->search(service, account, SECRET_SEARCH_LOAD_SECRETS, deadline);
    if (found.status != success) return {found.status, std::nullopt};
    for (const auto& item : found.items) {
      if (secret_item_get_locked(item.get())) continue;
      ValuePtr value(secret_item_get_secret(item.get()));
      // Success without data means that the item has no loaded secret; an empty secret comes back
      // as Bytes of length zero instead.
      if (!value) return {success, std::nullopt};
      gsize length = 0;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
      // Copied out before value goes out of scope, because the bytes belong to it.
      return {success, core::Bytes(bytes, bytes + length)};
    }
    // Reached when each match was locked, since a successful search has at least one item.
    return {interactionNotAllowed, std::nullopt};
  });
}

// Deletes the matches one after another, duplicates included, under the one deadline, and returns
// the first failure without trying the rest. With no match the status comes from search.
SecretStore::Status SecretServiceStore::remove(std::string_view service, std::string_view account) {
  if (!isUsableAttribute(service) || !isUsableAttribute(account)) return invalidParameter;
  return connection_->perform([&](Clock::time_point deadline) {
    auto found = connection_->search(service, account, SECRET_SEARCH_NONE, deadline);
    if (found.status != success) return found.status;
    for (const auto& item : found.items)
      if (const auto status = connection_->erase(item.get(), deadline); status != success) return status;
    return success;
  });
}

}  // namespace kestrune
