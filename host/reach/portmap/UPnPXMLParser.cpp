/*
 * Reads the router's device description and SOAP answers from untyped XML events. Each parse first
 * refuses unsuitable bytes with readable, then lets the reader drive a delegate that gathers
 * fields, and judges those fields only after the read has succeeded. Both delegates limit nesting
 * through DepthBound and text length through BoundedField, and match elements by lowercased local
 * name, so prefixes and case do not matter.
 */
#include "host/reach/portmap/UPnPXMLParser.hpp"

#include <map>

#include "core/base/TextTrimming.hpp"
#include "core/base/Utf8Text.hpp"
#include "core/direct/PublicIPv4.hpp"

namespace kestrune {

namespace {

// A text field collected from pieces. The reader may cut one text into many
// pieces, so the bound is judged on the whole text: once it is passed the field
// is void (empty), never a cut-off prefix of itself.
class BoundedField {
 public:
  explicit BoundedField(std::size_t limit) : limit_(limit) {}

  void clear() {
    text_.clear();
    overflowed_ = false;
  }
  // With a limit of 10, pieces of 6 and 5 bytes make 11 and void the field. A later piece of 2 is
  // ignored too, until clear or take resets the flag.
  void append(std::string_view piece) {
    if (overflowed_) return;
    if (text_.size() + piece.size() > limit_) {
      overflowed_ = true;
      text_.clear();
      return;
    }
    text_.append(piece);
  }
  std::string take() {
    std::string result = overflowed_ ? std::string() : std::move(text_);
    // A moved-from string has no specified content, so it is cleared explicitly, and the overflow
    // mark goes with it.
    clear();
    return result;
  }

 private:
  std::size_t limit_;
  std::string text_;
  bool overflowed_ = false;
};

// Element nesting shared by both readers.
class DepthBound {
 public:
  // Counts first, then compares, so an element exactly at the maximum depth is still accepted.
  bool enter() { return ++depth_ <= UPnPXMLParser::maximumDepth; }
  void leave() { depth_ = depth_ > 0 ? depth_ - 1 : 0; }

 private:
  int depth_ = 0;
};

// Follows one service element at a time: its type and control URL are held until the closing tag,
// then stored as a pair.
class DeviceDescriptionDelegate final : public XMLEventHandling {
 public:
  // Maps service type to control URL as written. A later service of the same type replaces an
  // earlier one while the map is below its limit.
  std::map<std::string, std::string> services;

  bool startElement(std::string_view qualifiedName) override {
    if (!depth_.enter()) return false;
    const std::string name = UPnPXMLParser::localName(qualifiedName);
    if (name == "service") {
      inService_ = true;
      // Without this reset, a service lacking one field would inherit it from the service before.
      currentServiceType_.clear();
      currentControlURL_.clear();
    } else if (inService_ && (name == "servicetype" || name == "controlurl")) {
      currentElement_ = name;
      text_.clear();
    }
    return true;
  }

  bool characters(std::string_view text) override {
    if (inService_ && !currentElement_.empty()) text_.append(text);
    return true;
  }

  bool endElement(std::string_view qualifiedName) override {
    // Must come before the early return, or closing tags outside a service would never lower the
    // depth.
    depth_.leave();
    if (!inService_) return true;
    const std::string name = UPnPXMLParser::localName(qualifiedName);
    if (name == "servicetype" && currentElement_ == name) {
      // The trimmed text may view the temporary from take(), so it is copied into a string within
      // the same statement.
      currentServiceType_ = std::string(core::trimWhitespaceAndNewlines(text_.take()));
      currentElement_.clear();
    } else if (name == "controlurl" && currentElement_ == name) {
      currentControlURL_ = std::string(core::trimWhitespaceAndNewlines(text_.take()));
      currentElement_.clear();
    } else if (name == "service") {
      // An overlong field arrives here empty, so its service is dropped rather than stored with a
      // shortened value. Once the map is full, even a known type is no longer updated.
      if (!currentServiceType_.empty() && !currentControlURL_.empty() &&
          services.size() < UPnPXMLParser::maximumServices) {
        services[currentServiceType_] = currentControlURL_;
      }
      inService_ = false;
      currentElement_.clear();
    }
    return true;
  }

 private:
  DepthBound depth_;
  bool inService_ = false;
  std::string currentElement_;
  std::string currentServiceType_;
  std::string currentControlURL_;
  BoundedField text_{UPnPXMLParser::maximumFieldBytes};
};

// Serves both SOAP answers: the address query needs the address and no fault, the mapping answer
// only the absence of a fault.
class SOAPResponseDelegate final : public XMLEventHandling {
 public:
  std::optional<std::string> externalIP;
  bool hasFault = false;

  bool startElement(std::string_view qualifiedName) override {
    if (!depth_.enter()) return false;
    const std::string name = UPnPXMLParser::localName(qualifiedName);
    if (name == "fault" || name == "upnperror" || name == "errorcode") {
      // Set at any depth and never reset, so one such element marks the whole answer as failed.
      hasFault = true;
    } else if (name == "newexternalipaddress") {
      capturingIP_ = true;
      buffer_.clear();
    }
    return true;
  }

  bool characters(std::string_view text) override {
    if (capturingIP_) buffer_.append(text);
    return true;
  }

  bool endElement(std::string_view qualifiedName) override {
    depth_.leave();
    if (capturingIP_ && UPnPXMLParser::localName(qualifiedName) == "newexternalipaddress") {
      // An overlong address leaves an empty string here, not an absent value; the address check in
      // parseExternalIPAddress has to judge it.
      externalIP = buffer_.take();
      capturingIP_ = false;
    }
    return true;
  }

 private:
  DepthBound depth_;
  bool capturingIP_ = false;
  BoundedField buffer_{UPnPXMLParser::maximumAddressBytes};
};

bool readable(std::string_view bytes) {
  return !bytes.empty() && !UPnPXMLParser::isUnsafeXML(bytes);
}

}  // namespace

// Cuts at the last colon and lowercases ASCII letters: "s:Fault" becomes "fault".
std::string UPnPXMLParser::localName(std::string_view qualifiedName) {
  const auto colon = qualifiedName.rfind(':');
  if (colon != std::string_view::npos) qualifiedName.remove_prefix(colon + 1);
  std::string name(qualifiedName);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

bool UPnPXMLParser::isUnsafeXML(std::string_view bytes) {
  // The size test runs first, so the UTF-8 scan and the lowercase copy below have bounded work.
  if (bytes.size() > maximumDocumentBytes) return true;
  // The keyword test below only sees declarations written in UTF-8; a
  // document in any other encoding (UTF-16 above all) is refused outright.
  if (!core::isWellFormedUtf8(bytes)) return true;
  std::string lowered(bytes);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A plain text search, so the words are also refused inside a comment or a CDATA section.
  return lowered.find("<!doctype") != std::string::npos || lowered.find("<!entity") != std::string::npos;
}

std::optional<UPnPWANService> UPnPXMLParser::parseDeviceDescription(const XMLEventReading& reader,
                                                                    std::string_view bytes,
                                                                    const UPnPURL& baseURL) {
  if (!readable(bytes)) return std::nullopt;
  DeviceDescriptionDelegate delegate;
  if (!reader.read(bytes, delegate)) return std::nullopt;
  // The order is the preference. A type whose control URL is refused does not end the search; the
  // next type is tried.
  for (const auto type : {wanIPConnection2, wanIPConnection1, wanPPPConnection1}) {
    const auto found = delegate.services.find(std::string(type));
    if (found == delegate.services.end()) continue;
    if (auto control = resolveControlURL(found->second, baseURL)) {
      return UPnPWANService{std::string(type), std::move(*control)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> UPnPXMLParser::parseExternalIPAddress(const XMLEventReading& reader,
                                                                 std::string_view bytes) {
  if (!readable(bytes)) return std::nullopt;
  SOAPResponseDelegate delegate;
  if (!reader.read(bytes, delegate) || delegate.hasFault || !delegate.externalIP) return std::nullopt;
  const std::string address(core::trimWhitespaceAndNewlines(*delegate.externalIP));
  // An address that is not public cannot be reached from outside, so it counts as no address.
  if (!core::PublicIPv4::isPublic(address)) return std::nullopt;
  return address;
}

bool UPnPXMLParser::isSuccessResponse(const XMLEventReading& reader, std::string_view bytes) {
  if (!readable(bytes)) return false;
  SOAPResponseDelegate delegate;
  // The read must come first, since it fills the delegate. No particular response element is
  // required: any readable document without a fault passes.
  return reader.read(bytes, delegate) && !delegate.hasFault;
}

}  // namespace kestrune
