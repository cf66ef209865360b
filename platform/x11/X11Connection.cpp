#include "platform/x11/X11Connection.hpp"

namespace kestrune {

X11Connection::X11Connection(const std::string& displayName)
    : display_(XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str())) {}

}  // namespace kestrune
