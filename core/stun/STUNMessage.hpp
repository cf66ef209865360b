#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/protocol/ConnectError.hpp"
#include "core/stun/STUNBindingResult.hpp"

namespace kestrune::core {

// The Binding method of STUN (RFC 5389), IPv4 only: the request we send and
// the success response we accept.
namespace STUNMessage {

inline constexpr std::size_t headerLength = 20;
// The largest datagram accepted.
inline constexpr std::size_t maxMessageLength = 1280;
inline constexpr std::uint32_t magicCookie = 0x2112A442;
inline constexpr std::uint16_t bindingRequestType = 0x0001;
inline constexpr std::uint16_t bindingSuccessType = 0x0101;
inline constexpr std::uint16_t mappedAddressType = 0x0001;
inline constexpr std::uint16_t xorMappedAddressType = 0x0020;
inline constexpr std::size_t transactionIDLength = 12;
// A response with more attributes than this is refused rather than walked.
inline constexpr std::size_t maxAttributes = 64;

// 12 bytes from the OS generator.
Expected<Bytes, ConnectError> makeTransactionID();

// The 20-byte request; the ID is cut to, or zero-padded to, 12 bytes.
Bytes bindingRequest(ByteView transactionID);

// The mapped endpoint of a Binding success response to the given transaction,
// XOR-MAPPED-ADDRESS preferred; nothing for anything malformed, foreign, with
// port 0, or (unless allowed) naming a reserved or private address.
std::optional<STUNBindingResult> parseBindingResponse(ByteView datagram, ByteView transactionID,
                                                      bool allowNonRoutable);

// A 32-byte success response reporting host:port, for tests and test servers.
std::optional<Bytes> bindingSuccessResponse(ByteView transactionID, std::string_view host, std::uint16_t port,
                                            bool xorMapped);

}  // namespace STUNMessage

}  // namespace kestrune::core
