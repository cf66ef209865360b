// Session messages of the active peer that belong to the stream and to the
// session controls. The dispatcher already checked the peer; the stream and
// control work replaces these bodies (and this file) with the handlers
// proper. Until then the messages are taken and change nothing, so a session
// stays open but shows no picture and takes no input.
#include "host/model/HostModel.hpp"

namespace kestrune {

void HostModel::handleInput(const core::Message&, Peer&) {}
void HostModel::handleSessionOptionsMessage(const core::Message&, Peer&) {}
void HostModel::handleClipboardRead(const core::Message&, Peer&) {}
void HostModel::handleClipboardWrite(const core::Message&, Peer&) {}
void HostModel::handleInputSourceToggle(const core::Message&, Peer&) {}
void HostModel::handleCurtainToggle(const core::Message&, Peer&) {}

}  // namespace kestrune
