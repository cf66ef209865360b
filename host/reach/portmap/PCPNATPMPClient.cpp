/*
 * Speaks two binary protocols over one UDP socket to obtain, renew and delete a port mapping.
 * make() opens the socket and begins a round: requests repeat at doubling intervals until an
 * answer or the round's deadline calls deliver(), which passes the result to the handler. Received
 * datagrams are sorted by protocol, checked and turned into a NATMappingReply; a grant also
 * schedules the next round. The handler may destroy the client, so deliver() has to be the last
 * step on each path that reaches it.
 */
#include "host/reach/portmap/PCPNATPMPClient.hpp"

#include <algorithm>

#include "core/base/Crypto.hpp"
#include "core/direct/PublicIPv4.hpp"

namespace kestrune {

namespace {

// Writes big-endian into bytes that must already exist: 5351 becomes 14 e7 in hex.
void putU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

void putU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint16_t getU16(const std::vector<std::uint8_t>& in, std::size_t at) {
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

// Reads four big-endian bytes, so 00 00 1c 20 gives 7200. The caller checks the length beforehand.
std::uint32_t getU32(const std::vector<std::uint8_t>& in, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | in[at + i];
  return value;
}

// An IPv4 address as PCP carries it: the IPv4-mapped IPv6 form ::ffff:a.b.c.d.
void putMappedIPv4(std::vector<std::uint8_t>& out, std::size_t at,
                   const std::array<std::uint8_t, 4>& address) {
  std::fill(out.begin() + at, out.begin() + at + 10, 0);
  out[at + 10] = 0xff;
  out[at + 11] = 0xff;
  std::copy(address.begin(), address.end(), out.begin() + at + 12);
}

// Reads 16 bytes from at, and gives nothing unless they start with the ten zero bytes and two ff
// bytes that putMappedIPv4() writes.
std::optional<std::array<std::uint8_t, 4>> getMappedIPv4(const std::vector<std::uint8_t>& in,
                                                         std::size_t at) {
  for (std::size_t i = 0; i < 10; ++i)
    if (in[at + i] != 0) return std::nullopt;
  if (in[at + 10] != 0xff || in[at + 11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{in[at + 12], in[at + 13], in[at + 14], in[at + 15]};
}

// PCP result codes (RFC 6887 section 7.4) and NAT-PMP result codes (RFC 6886 section 3.5).
constexpr std::uint8_t pcpUnsupportedVersion = 1;
constexpr std::uint8_t pcpNotAuthorized = 2;
constexpr std::uint8_t pcpUnsupportedOpcode = 4;
constexpr std::uint8_t pcpUnsupportedOption = 5;
constexpr std::uint8_t pcpNetworkFailure = 7;
// The two protocols number their results differently: a network failure is 3 here but 7 in PCP,
// and 5 means opcode here but option there. Each therefore has its own translation function.
constexpr std::uint16_t natPMPUnsupportedVersion = 1;
constexpr std::uint16_t natPMPRefused = 2;
constexpr std::uint16_t natPMPNetworkFailure = 3;
constexpr std::uint16_t natPMPUnsupportedOpcode = 5;
// An answer carries the opcode of its request with this bit set: 0x81 for a PCP MAP, 0x80 and 0x82
// for the NAT-PMP address and TCP mapping.
constexpr std::uint8_t responseBit = 0x80;
constexpr std::size_t pcpHeaderBytes = 24;
constexpr std::size_t natPMPAddressReplyBytes = 12;
constexpr std::size_t natPMPMapReplyBytes = 16;

}  // namespace

core::Expected<std::unique_ptr<NATPortMappingRequest>, int> PCPNATPMPClient::make(
    core::MainQueue& queue, const GatewayProvider& gateway, const GatewayDatagramExchanging::Maker& sockets,
    std::uint16_t internalPort, ReplyHandler handler) {
  using Result = core::Expected<std::unique_ptr<NATPortMappingRequest>, int>;
  const auto gatewayAddress = gateway ? gateway() : std::nullopt;
  if (!gatewayAddress || !core::PublicIPv4::parseDottedQuad(*gatewayAddress))
    return core::Unexpected{NATMappingReply::noRouterError};
  auto socket = sockets ? sockets() : nullptr;
  if (!socket) return core::Unexpected{NATMappingReply::noRouterError};
  auto nonceBytesResult = core::Crypto::randomBytes(nonceBytes);
  if (!nonceBytesResult || nonceBytesResult->size() != nonceBytes)
    return core::Unexpected{NATMappingReply::mappingUnsupportedError};
  std::array<std::uint8_t, nonceBytes> nonce{};
  std::copy(nonceBytesResult->begin(), nonceBytesResult->end(), nonce.begin());

  // The socket's receiver reaches the client through a slot filled once the
  // client exists.
  auto slot = std::make_shared<PCPNATPMPClient*>(nullptr);
  // The socket must be opened before the client is built, because the constructor needs the local
  // address this returns. A datagram arriving while the slot is still null is dropped.
  const auto local = socket->open(
      *gatewayAddress, serverPort,
      [slot](const std::string& address, std::uint16_t port, std::vector<std::uint8_t> datagram) {
        if (*slot) (*slot)->receive(address, port, datagram);
      });
  const auto localOctets = local ? core::PublicIPv4::parseDottedQuad(*local) : std::nullopt;
  if (!localOctets) return core::Unexpected{NATMappingReply::noRouterError};
  std::unique_ptr<PCPNATPMPClient> client(new PCPNATPMPClient(
      queue, std::move(socket), *gatewayAddress, *localOctets, nonce, internalPort, std::move(handler)));
  *slot = client.get();
  client->slot_ = slot;
  // Sends the first request, so it waits until the slot can lead answers to the client.
  client->beginRound();
  return Result(std::unique_ptr<NATPortMappingRequest>(std::move(client)));
}

PCPNATPMPClient::PCPNATPMPClient(core::MainQueue& queue, std::unique_ptr<GatewayDatagramExchanging> socket,
                                 std::string gateway, std::array<std::uint8_t, 4> clientAddress,
                                 std::array<std::uint8_t, nonceBytes> nonce, std::uint16_t internalPort,
                                 ReplyHandler handler)
    : queue_(queue),
      socket_(std::move(socket)),
      gateway_(std::move(gateway)),
      clientAddress_(clientAddress),
      nonce_(nonce),
      internalPort_(internalPort),
      handler_(std::move(handler)) {}

PCPNATPMPClient::~PCPNATPMPClient() {
  *alive_ = false;
  // Emptied first, so no late datagram reaches a client that is being torn down. The deletes below
  // still go out because socket_ is destroyed only after this body ends.
  if (slot_) *slot_ = nullptr;
  retransmit_.cancel();
  deadline_.cancel();
  renewal_.cancel();
  // Depends on having sent, not on having been granted: the router may have made a mapping whose
  // answer never arrived.
  if (sentAny_) sendDeletes();
}

std::vector<std::uint8_t> PCPNATPMPClient::pcpMapRequest(
    const std::array<std::uint8_t, 4>& clientAddress, const std::array<std::uint8_t, nonceBytes>& nonce,
    std::uint16_t internalPort, std::uint32_t lifetime, std::uint16_t suggestedExternalPort,
    const std::array<std::uint8_t, 4>& suggestedExternalAddress) {
  // The layout is a 24-byte header, then 36 bytes of MAP data starting with the nonce. Bytes not
  // written here, such as the reserved ones, must stay zero.
  std::vector<std::uint8_t> out(pcpMapBytes, 0);
  out[0] = pcpVersion;
  out[1] = pcpMapOpcode;
  putU32(out, 4, lifetime);
  putMappedIPv4(out, 8, clientAddress);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 24);
  out[36] = ianaTCP;
  putU16(out, 40, internalPort);
  putU16(out, 42, suggestedExternalPort);
  putMappedIPv4(out, 44, suggestedExternalAddress);
  return out;
}

std::vector<std::uint8_t> PCPNATPMPClient::natPMPAddressRequest() {
  return {natPMPVersion, natPMPAddressOpcode};
}

std::vector<std::uint8_t> PCPNATPMPClient::natPMPMapRequest(std::uint16_t internalPort,
                                                            std::uint16_t suggestedExternalPort,
                                                            std::uint32_t lifetime) {
  // Bytes 2 and 3 are reserved and stay zero.
  std::vector<std::uint8_t> out(12, 0);
  out[0] = natPMPVersion;
  out[1] = natPMPTCPOpcode;
  putU16(out, 4, internalPort);
  putU16(out, 6, suggestedExternalPort);
  putU32(out, 8, lifetime);
  return out;
}

int PCPNATPMPClient::pcpResultError(std::uint8_t result) {
  switch (result) {
    case pcpNotAuthorized:
      return NATMappingReply::mappingDisabledError;
    case pcpUnsupportedVersion:
    case pcpUnsupportedOpcode:
    case pcpUnsupportedOption:
      return NATMappingReply::mappingUnsupportedError;
    case pcpNetworkFailure:
      return NATMappingReply::noRouterError;
    default:
      // Other results pass through as small positive numbers, which cannot collide with the
      // negative codes of NATMappingReply.
      return result;
  }
}

int PCPNATPMPClient::natPMPResultError(std::uint16_t result) {
  switch (result) {
    case natPMPRefused:
      return NATMappingReply::mappingDisabledError;
    case natPMPUnsupportedVersion:
    case natPMPUnsupportedOpcode:
      return NATMappingReply::mappingUnsupportedError;
    case natPMPNetworkFailure:
      return NATMappingReply::noRouterError;
    default:
      return result;
  }
}

void PCPNATPMPClient::beginRound() {
  // A renewal needs both answers afresh; values left from the last round would stop sendRequests()
  // from asking again.
  natPMPAddress_.reset();
  natPMPMapping_.reset();
  std::weak_ptr<bool> alive = alive_;
  // One deadline covers the whole round, including a change of protocol in the middle of it.
  deadline_ = core::ScopedTimer(queue_.postAfter(roundTimeout, [this, alive] {
    if (alive.expired()) return;
    retransmit_.cancel();
    deliver(NATMappingReply::failure(NATMappingReply::timeoutError));
  }));
  sendAttempt(firstRetransmission);
}

void PCPNATPMPClient::sendAttempt(std::chrono::milliseconds nextInterval) {
  // For a silent router, PCP goes out at 0, 0.25 and 0.75 s. The fourth attempt, at 1.75 s, lands
  // here and sends NAT-PMP instead, repeated at 2, 2.5 and 3.5 s before the 4 s deadline. A
  // renewal does not switch on silence, since the router has already answered in this protocol.
  if (protocol_ == Protocol::pcp && !renewing_ && pcpAttempts_ >= pcpAttemptsBeforeNATPMP) {
    switchToNATPMP();
    return;
  }
  sendRequests();
  std::weak_ptr<bool> alive = alive_;
  retransmit_ = core::ScopedTimer(queue_.postAfter(nextInterval, [this, alive, nextInterval] {
    if (alive.expired()) return;
    sendAttempt(nextInterval * 2);
  }));
}

void PCPNATPMPClient::sendRequests() {
  sentAny_ = true;
  if (protocol_ == Protocol::pcp) {
    ++pcpAttempts_;
    // Repeats and renewals keep the same nonce, by which the router recognises the mapping as this
    // client's. After a grant they suggest the granted port and address, so that the endpoint can
    // stay the same.
    socket_->send(pcpMapRequest(clientAddress_, nonce_, internalPort_, requestedLifetimeSeconds,
                                granted_ ? granted_->externalPort : 0,
                                granted_ ? granted_->externalAddress : std::array<std::uint8_t, 4>{}));
    return;
  }
  // Only the missing half is asked for again: once the address is known, repeats carry just the
  // mapping request.
  if (!natPMPAddress_) socket_->send(natPMPAddressRequest());
  if (!natPMPMapping_)
    socket_->send(
        natPMPMapRequest(internalPort_, granted_ ? granted_->externalPort : 0, requestedLifetimeSeconds));
}

void PCPNATPMPClient::switchToNATPMP() {
  if (protocol_ == Protocol::natPMP) return;
  // There is no way back to PCP; later rounds and the deletes use NAT-PMP too.
  protocol_ = Protocol::natPMP;
  retransmit_.cancel();
  sendAttempt(firstRetransmission);
}

void PCPNATPMPClient::receive(const std::string& address, std::uint16_t port,
                              const std::vector<std::uint8_t>& datagram) {
  // Only the gateway's server port is heard, and only during a round. Repeated requests can bring
  // several answers; the first that settles the round cancels deadline_, and the others stop here.
  if (address != gateway_ || port != serverPort || !deadline_.isActive()) return;
  // Four bytes cover the version, opcode and 16-bit result read below.
  if (datagram.size() < 4) return;
  // A NAT-PMP-only router answers a PCP request with its own version and
  // "unsupported version" (RFC 6887 section 9); so may a PCP router that
  // speaks another PCP version.
  if (protocol_ == Protocol::pcp) {
    if (datagram[0] == natPMPVersion && (datagram[1] & responseBit) &&
        getU16(datagram, 2) == natPMPUnsupportedVersion) {
      switchToNATPMP();
      return;
    }
    if (datagram[0] == pcpVersion) receivePCP(datagram);
    return;
  }
  if (datagram[0] == natPMPVersion) receiveNATPMP(datagram);
}

void PCPNATPMPClient::receivePCP(const std::vector<std::uint8_t>& datagram) {
  if (datagram.size() < pcpHeaderBytes || datagram.size() > pcpMaximumBytes || datagram.size() % 4 != 0)
    return;
  if (datagram[1] != (responseBit | pcpMapOpcode)) return;
  const std::uint8_t result = datagram[3];
  // Checked before the length and nonce, because a refusal of the version may be a bare header
  // without MAP data.
  if (result == pcpUnsupportedVersion && !renewing_) {
    switchToNATPMP();
    return;
  }
  // Every other answer must be about this very request: same nonce, TCP, same port.
  if (datagram.size() < pcpMapBytes) return;
  // The nonce ties the answer to this client; one meant for another client's request is ignored
  // rather than treated as a failure.
  if (!std::equal(nonce_.begin(), nonce_.end(), datagram.begin() + 24)) return;
  if (getU16(datagram, 40) != internalPort_) return;
  if (result != 0) {
    retransmit_.cancel();
    deliver(NATMappingReply::failure(pcpResultError(result)));
    return;
  }
  NATMappingReply reply;
  reply.protocol = datagram[36] == ianaTCP ? NATMappingReply::tcpProtocol : datagram[36];
  reply.internalPort = getU16(datagram, 40);
  reply.externalPort = getU16(datagram, 42);
  reply.lifetimeSeconds = getU32(datagram, 4);
  // A non-IPv4 external address stays 0.0.0.0, which the mapper refuses.
  if (const auto address = getMappedIPv4(datagram, 44)) reply.externalAddress = *address;
  grant(reply);
}

void PCPNATPMPClient::receiveNATPMP(const std::vector<std::uint8_t>& datagram) {
  const std::uint8_t opcode = datagram[1];
  const std::uint16_t result = getU16(datagram, 2);
  if (opcode == (responseBit | natPMPAddressOpcode)) {
    // A second address answer, from a repeated request, is ignored.
    if (datagram.size() < natPMPAddressReplyBytes || natPMPAddress_) return;
    if (result != 0) {
      retransmit_.cancel();
      deliver(NATMappingReply::failure(natPMPResultError(result)));
      return;
    }
    natPMPAddress_ = std::array<std::uint8_t, 4>{datagram[8], datagram[9], datagram[10], datagram[11]};
    maybeFinishNATPMP();
    return;
  }
  if (opcode != (responseBit | natPMPTCPOpcode) || datagram.size() < natPMPMapReplyBytes || natPMPMapping_)
    return;
  // NAT-PMP has no nonce, so the internal port is what ties a mapping answer to this request.
  if (getU16(datagram, 8) != internalPort_) return;
  if (result != 0) {
    retransmit_.cancel();
    deliver(NATMappingReply::failure(natPMPResultError(result)));
    return;
  }
  // The protocol keeps its default of TCP, as this opcode maps TCP only.
  NATMappingReply reply;
  reply.internalPort = getU16(datagram, 8);
  reply.externalPort = getU16(datagram, 10);
  reply.lifetimeSeconds = getU32(datagram, 12);
  natPMPMapping_ = reply;
  maybeFinishNATPMP();
}

void PCPNATPMPClient::maybeFinishNATPMP() {
  // The two answers may come in either order; whichever is second completes the grant.
  if (!natPMPAddress_ || !natPMPMapping_) return;
  // A local copy, not the member, goes on to the handler, which may destroy this object while
  // still reading the reply.
  auto reply = *natPMPMapping_;
  reply.externalAddress = *natPMPAddress_;
  grant(reply);
}

void PCPNATPMPClient::grant(const NATMappingReply& reply) {
  retransmit_.cancel();
  // A lifetime of 0 is no mapping to keep, so it is neither remembered nor renewed, but the
  // handler still gets it to judge.
  if (reply.lifetimeSeconds > 0) {
    granted_ = reply;
    // Half the lifetime, but never later than half of what was asked: a
    // router granting an absurd lifetime may still forget the mapping.
    const auto lifetime = std::min(reply.lifetimeSeconds, requestedLifetimeSeconds);
    // 7200 s granted is renewed after 3600 s, and so is 1000000 s, through the cap. 40 s would
    // give 20 s and is raised to 30 s.
    const auto due = std::max<std::chrono::seconds>(std::chrono::seconds(lifetime / 2), minimumRenewal);
    std::weak_ptr<bool> alive = alive_;
    renewal_ = core::ScopedTimer(queue_.postAfter(due, [this, alive] {
      if (alive.expired()) return;
      // From here on a silent router ends in a timeout instead of a change to NAT-PMP.
      renewing_ = true;
      beginRound();
    }));
  }
  // Comes after the timer is set, since nothing here may touch a member once the handler has run.
  deliver(reply);
}

void PCPNATPMPClient::deliver(const NATMappingReply& reply) {
  // Cancelled before the handler runs, which also makes receive() ignore further datagrams until
  // the next round.
  deadline_.cancel();
  if (handler_) handler_(this, reply);
}

void PCPNATPMPClient::sendDeletes() {
  std::vector<std::uint8_t> request;
  if (protocol_ == Protocol::pcp) {
    // Lifetime 0 asks for deletion, and the nonce must be the one the mapping was made with.
    request = pcpMapRequest(clientAddress_, nonce_, internalPort_, 0, granted_ ? granted_->externalPort : 0,
                            granted_ ? granted_->externalAddress : std::array<std::uint8_t, 4>{});
  } else {
    // A NAT-PMP delete names the mapping by its internal port and carries 0 for both external port
    // and lifetime.
    request = natPMPMapRequest(internalPort_, 0, 0);
  }
  // All at once, ahead of the socket's close: at exit no answer can be waited
  // for, and deleting twice is harmless.
  for (int attempt = 0; attempt < deleteAttempts; ++attempt) socket_->send(request);
}

}  // namespace kestrune
