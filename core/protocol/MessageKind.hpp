/*
 * Lists the control message kinds and pairs each with its wire text. The enum and the name table
 * are separate lists tied by position, so they must change together. A kind is also a
 * compatibility matter: Message::decode rejects a whole record whose kind text it does not know,
 * unlike an unknown key, which is ignored.
 */
#pragma once

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

// The kinds of control message; the wire value is the case name.
enum class MessageKind {
  // Value 0, and also the kind of a default-constructed Message.
  hello,
  // This name, like viewport, input, macInfo and wallpaperThumbnail, is also a Message field. The
  // kind text sits under the "kind" key, so the two do not clash, and having the kind does not
  // mean the field is present.
  challenge,
  authenticate,
  approved,
  rejected,
  ready,
  start,
  viewport,
  input,
  ping,
  pong,
  stop,
  error,
  streamConfig,
  controlState,
  sessionOptions,
  sessionState,
  clipboardRead,
  clipboardWrite,
  clipboardResult,
  connectionInfo,
  macInfo,
  keyframeRequest,
  inputSourceState,
  inputSourceToggle,
  curtainState,
  curtainToggle,
  wallpaperThumbnail,
};

template <>
struct EnumWire<MessageKind> {
  // Entries follow the enumerators, from hello at 0 to wallpaperThumbnail at 27. Raising the count
  // without adding a name compiles and leaves an empty last entry; one name too many does not
  // compile.
  static constexpr std::array<std::string_view, 28> names = {"hello",
                                                             "challenge",
                                                             "authenticate",
                                                             "approved",
                                                             "rejected",
                                                             "ready",
                                                             "start",
                                                             "viewport",
                                                             "input",
                                                             "ping",
                                                             "pong",
                                                             "stop",
                                                             "error",
                                                             "streamConfig",
                                                             "controlState",
                                                             "sessionOptions",
                                                             "sessionState",
                                                             "clipboardRead",
                                                             "clipboardWrite",
                                                             "clipboardResult",
                                                             "connectionInfo",
                                                             "macInfo",
                                                             "keyframeRequest",
                                                             "inputSourceState",
                                                             "inputSourceToggle",
                                                             "curtainState",
                                                             "curtainToggle",
                                                             "wallpaperThumbnail"};
};

}  // namespace kestrune::core
