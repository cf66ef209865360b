/*
 * Announces a service over DNS-SD for as long as the returned object lives. Once the client
 * reports a running daemon, publish() fills and commits an entry group; the group's callback then
 * records the name as announced, or picks another after a collision and publishes again. The name
 * and the group are handled by these callbacks without a lock, while the announced name is shared
 * with callers under a mutex.
 */
#include "platform/avahi/AvahiServiceAdvertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <mutex>

namespace kestrune {

namespace {

class AvahiAdvertisement final : public ServiceAdvertising::Advertisement {
 public:
  // Reports no failure: without a poll or a client the thread is not started and instanceName()
  // stays empty.
  AvahiAdvertisement(std::string name, std::string type, std::uint16_t port)
      : name_(std::move(name)), type_(std::move(type)), port_(port) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return;
    int error = 0;
    // AVAHI_CLIENT_NO_FAIL: wait for a daemon that is not (yet) there.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               &AvahiAdvertisement::clientChanged, this, &error);
    if (!client_) return;
    avahi_threaded_poll_start(poll_);
  }

  ~AvahiAdvertisement() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    // Stopped: no callback runs any more; freeing the client withdraws the service.
    if (client_) avahi_client_free(client_);
    // Freed last, because the client keeps its watches and timeouts in this poll.
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  std::string instanceName() const override {
    std::lock_guard lock(mutex_);
    return announced_;
  }

 private:
  // Avahi can make this call from inside avahi_client_new(), before client_ is set, so the client
  // is taken from the argument.
  static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<AvahiAdvertisement*>(context);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publish(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // Emptied, not freed, so that publish() can fill the same group when the daemon is running
        // again.
        if (self->group_) avahi_entry_group_reset(self->group_);
        self->setAnnounced({});
        break;
      case AVAHI_CLIENT_FAILURE:
      case AVAHI_CLIENT_CONNECTING:
        // The daemon went away; the group dies with the client's connection.
        self->group_ = nullptr;
        self->setAnnounced({});
        break;
    }
  }

  static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
    auto* self = static_cast<AvahiAdvertisement*>(context);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      self->setAnnounced(self->name_);
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // This clash is reported after the commit; publish() handles the ones found while adding.
      // Avahi's alternative for "Printer" is "Printer #2".
      char* alternative = avahi_alternative_service_name(self->name_.c_str());
      if (alternative) {
        self->name_ = alternative;
        avahi_free(alternative);
      }
      // publish() returns at once on a group that still has entries, so the reset must come first.
      avahi_entry_group_reset(group);
      self->publish(avahi_entry_group_get_client(group));
    }
  }

  void publish(AvahiClient* client) {
    if (!group_) group_ = avahi_entry_group_new(client, &AvahiAdvertisement::groupChanged, this);
    if (!group_ || !avahi_entry_group_is_empty(group_)) return;
    // A name already taken on this host is refused while adding, so up to 16 names are tried in
    // turn; after that nothing is committed.
    for (int attempt = 0; attempt < 16; ++attempt) {
      const int result =
          avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                        name_.c_str(), type_.c_str(), nullptr, nullptr, port_, nullptr);
      if (result == AVAHI_ERR_COLLISION) {
        char* alternative = avahi_alternative_service_name(name_.c_str());
        if (!alternative) return;
        name_ = alternative;
        avahi_free(alternative);
        continue;
      }
      if (result < 0) return;
      // Only starts the registration: the name counts as announced when groupChanged() hears that
      // the group is established.
      avahi_entry_group_commit(group_);
      return;
    }
  }

  void setAnnounced(std::string name) {
    std::lock_guard lock(mutex_);
    announced_ = std::move(name);
  }

  std::string name_;  // poll thread only, after construction
  std::string type_;
  std::uint16_t port_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  mutable std::mutex mutex_;
  std::string announced_;
};

}  // namespace

std::unique_ptr<ServiceAdvertising::Advertisement> AvahiServiceAdvertiser::advertise(
    const std::string& instanceName, const std::string& serviceType, std::uint16_t port) {
  return std::make_unique<AvahiAdvertisement>(instanceName, serviceType, port);
}

}  // namespace kestrune
