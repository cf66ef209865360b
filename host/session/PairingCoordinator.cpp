/*
 * Opens, times and closes a single pairing invitation, and creates the permanent credential after
 * an approval. open() draws a secret, has a listener made for it, installs handlers and a timer,
 * and starts the listener. Listener events then pass through handleState() and handleConnection(),
 * which drop whatever does not belong to the current invitation_. Expiry and failure are only
 * reported: the invitation stays open until close() or the next open().
 */
#include "host/session/PairingCoordinator.hpp"

#include <utility>

namespace kestrune {

PairingCoordinator::PairingCoordinator(core::MainQueue& queue, ListenerMaker makeListener,
                                       RandomSecret randomSecret, bool loopbackOnly)
    : queue_(queue),
      makeListener_(std::move(makeListener)),
      randomSecret_(std::move(randomSecret)),
      loopbackOnly_(loopbackOnly) {}

PairingCoordinator::~PairingCoordinator() {
  // Handlers and timer capture a plain this, guarded by a weak link to the invitation. Dropping
  // the invitation here breaks that link, so a handler called later does not touch the destroyed
  // object.
  close();
}

std::optional<std::string> PairingCoordinator::open(Events events) {
  // The old invitation goes first, and invitation_ is set only after the last step that can fail,
  // so an early return leaves nothing open.
  close();
  auto secret = drawSecret();
  if (!secret) return secret.error().message();
  const auto credentialID = core::Uuid::random();
  if (!credentialID) return core::ConnectError::randomFailure().message();

  auto invitation = std::make_shared<Invitation>();
  invitation->credentialID = *credentialID;
  invitation->secret = std::move(*secret);
  // Two clocks on purpose: expiry is compared with the queue's clock to decide validity, while
  // expiresAt is the calendar time written into the invite.
  invitation->expiry = queue_.now() + core::seconds(validitySeconds);
  invitation->expiresAt = core::Date::now().addingSeconds(validitySeconds);
  invitation->events = std::move(events);

  // Port 0: the system picks a free one, which goes into the invitation once bound.
  // The maker's own reason is not written for the owner; the owner is told
  // that the pairing port could not be opened.
  if (!makeListener_) return std::string(listenerFailedText);
  auto listener = makeListener_({{invitation->credentialID, invitation->secret}}, 0, loopbackOnly_);
  if (!listener || !*listener) return std::string(listenerFailedText);
  invitation->listener = std::move(*listener);
  // Must be set before the listener starts, because handleState() ignores reports from an
  // invitation that is not the current one.
  invitation_ = invitation;

  // The invitation owns the listener, which owns these handlers; a strong reference would keep all
  // of them alive after close().
  std::weak_ptr<Invitation> weak = invitation;
  invitation->listener->stateHandler = [this, weak](NetworkListener::State state) {
    if (auto current = weak.lock()) handleState(current, state);
  };
  invitation->listener->connectionHandler = [this, weak](IncomingConnection connection) {
    if (auto current = weak.lock()) {
      handleConnection(current, std::move(connection));
    } else if (connection.channel) {
      connection.channel->close();
    }
  };
  invitation->timer = core::ScopedTimer(queue_.postAfter(core::seconds(validitySeconds), [this, weak] {
    auto current = weak.lock();
    // The event is copied because the callback may call close(), which drops the invitation that
    // holds it.
    if (!current || current != invitation_) return;
    auto expired = current->events.expired;
    if (expired) expired();
  }));
  invitation->listener->start();
  return std::nullopt;
}

core::Expected<core::Bytes, core::ConnectError> PairingCoordinator::drawSecret() const {
  if (!randomSecret_) return core::Unexpected{core::ConnectError::randomFailure()};
  auto secret = randomSecret_();
  // A secret of the wrong length is treated like a failed draw. An error from the source itself is
  // passed on unchanged.
  if (secret && secret->size() != core::PairingInvite::secretBytes) {
    return core::Unexpected{core::ConnectError::randomFailure()};
  }
  return secret;
}

void PairingCoordinator::close() {
  // The member is emptied before anything is cancelled, so whatever runs during the cancelling
  // already sees the invitation as closed.
  auto invitation = std::exchange(invitation_, nullptr);
  if (!invitation) return;
  invitation->timer.cancel();
  if (invitation->listener) {
    // Late reports of a cancelled listener count for nothing; a connection
    // still in flight is refused by the handler's expired link.
    invitation->listener->cancel();
  }
}

bool PairingCoordinator::isValid() const {
  // The end is exclusive: opened at 0 s, the invitation is valid at 119.9 s and no longer at 120
  // s, whether or not the timer has fired.
  return invitation_ && queue_.now() < invitation_->expiry;
}

bool PairingCoordinator::issued(const core::Uuid& credentialID) const {
  // Ignores the expiry, so an expired invitation that is still open is recognised here, while
  // secretFor() gives no secret for it.
  return invitation_ && invitation_->credentialID == credentialID;
}

std::optional<core::Bytes> PairingCoordinator::secretFor(const core::Uuid& credentialID) const {
  if (!issued(credentialID) || !isValid()) return std::nullopt;
  return invitation_->secret;
}

std::shared_ptr<NetworkListener> PairingCoordinator::listener() const {
  return invitation_ ? invitation_->listener : nullptr;
}

void PairingCoordinator::handleState(const std::shared_ptr<Invitation>& invitation,
                                     NetworkListener::State state) {
  if (invitation != invitation_) return;
  switch (state) {
    case NetworkListener::State::failed: {
      auto failed = invitation->events.failed;
      if (failed) failed();
      return;
    }
    case NetworkListener::State::ready: {
      const auto port = invitation->listener->port();
      // Without a real port there is nothing to put into an invite, so the owner is not told.
      if (!port || *port == 0) return;
      auto ready = invitation->events.ready;
      if (ready) ready(*port);
      return;
    }
    // Waiting is not passed on; the owner hears of the invitation again at ready, failed or the
    // expiry.
    case NetworkListener::State::setup:
    case NetworkListener::State::waiting:
    case NetworkListener::State::cancelled:
      return;
  }
}

void PairingCoordinator::handleConnection(const std::shared_ptr<Invitation>& invitation,
                                          IncomingConnection connection) {
  // A connection at or after the expiry is refused even before the timer fires.
  if (invitation != invitation_ || !isValid() || !invitation->events.connection) {
    if (connection.channel) connection.channel->close();
    return;
  }
  auto handler = invitation->events.connection;
  handler(std::move(connection));
}

core::PairingInvite PairingCoordinator::invite(const PairingHostFacts& facts, std::uint16_t port) const {
  // The port is the invitation listener's own, given by the caller. facts.port is the trusted
  // listener's and is sent only in approve()'s message.
  return core::PairingInvite(facts.hostID, facts.hostName, facts.address, port, invitation_->credentialID,
                             invitation_->secret, invitation_->expiresAt, facts.externalEndpoint,
                             facts.automaticExternalEndpoint, facts.signalingURL, facts.presenceSecret);
}

// Changes nothing here and needs no open invitation: the caller gets the record and the message
// and must store the one and send the other.
core::Expected<PairingApproval, core::ConnectError> PairingCoordinator::approve(
    const std::string& name, const std::optional<std::string>& modelName,
    const std::optional<std::string>& modelIdentifier, const PairingHostFacts& facts) const {
  // Read once, so that createdAt and lastConnectedAt of a new device are equal.
  const auto now = core::Date::now();
  const auto id = core::Uuid::random();
  if (!id) return core::Unexpected{core::ConnectError::randomFailure()};
  auto secret = drawSecret();
  if (!secret) return core::Unexpected{secret.error()};

  PairingApproval approval;
  auto& device = approval.device;
  device.id = *id;
  device.name = name;
  device.secret = std::move(*secret);
  device.createdAt = now;
  device.modelName = modelName;
  device.modelIdentifier = modelIdentifier;
  device.lastConnectedAt = now;

  auto& message = approval.approved;
  message.kind = core::MessageKind::approved;
  // Identifier and secret are copied from the record, so what the device receives matches what the
  // host keeps.
  message.credentialID = device.id;
  message.secret = device.secret;
  message.hostID = facts.hostID;
  message.name = facts.hostName;
  message.port = facts.port;
  message.externalEndpoint = facts.externalEndpoint;
  message.directEndpointState = facts.directEndpointState;
  message.signalingURL = facts.signalingURL;
  message.presenceSecret = facts.presenceSecret;
  return approval;
}

}  // namespace kestrune
