// The SOAP actions of the UPnP port mapper: building each request and reading
// the router's answer. Nothing here touches a mapper, so a clean-up can run
// after its mapper is gone.
#include <string>

#include "host/reach/portmap/UPnPPortMapper.hpp"
#include "host/reach/portmap/UPnPXMLParser.hpp"

namespace kestrune {

// Joins the pieces as they stand, without escaping, so the arguments must already be finished XML
// elements. The action names both the opening and the closing tag, and the prefix u is bound to
// the service type.
std::string UPnPPortMapper::soapEnvelope(std::string_view serviceType, std::string_view action,
                                         std::string_view arguments) {
  std::string envelope;
  envelope += R"(<?xml version="1.0" encoding="utf-8"?>)";
  envelope += R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/")";
  envelope += R"( s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">)";
  envelope += "<s:Body><u:";
  envelope += action;
  envelope += " xmlns:u=\"";
  envelope += serviceType;
  envelope += "\">";
  envelope += arguments;
  envelope += "</u:";
  envelope += action;
  envelope += "></s:Body>";
  envelope += "</s:Envelope>";
  return envelope;
}

// Builds the argument elements in the order the UPnP service defines for this action. Remote host,
// external port and protocol together identify a mapping, so deletePortMappingArguments must send
// the same three values or the router will not find the mapping to remove.
std::string UPnPPortMapper::addPortMappingArguments(const ActiveLease& lease) {
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(lease.externalPort) +
         "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>" +
         std::to_string(lease.internalPort) + "</NewInternalPort><NewInternalClient>" + lease.internalClient +
         "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Kestrune"
         "</NewPortMappingDescription><NewLeaseDuration>" +
         std::to_string(leaseDurationSeconds) + "</NewLeaseDuration>";
}

std::string UPnPPortMapper::deletePortMappingArguments(const ActiveLease& lease) {
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(lease.externalPort) +
         "</NewExternalPort><NewProtocol>TCP</NewProtocol>";
}

// Shared by all three actions. The control URL is checked again right before use, so a service
// whose stored text no longer passes the rules gives no request at all.
std::optional<UPnPHTTPRequest> UPnPPortMapper::soapRequest(const UPnPWANService& service,
                                                           std::string_view action,
                                                           std::string_view arguments) {
  auto url = validatedUPnPURL(service.controlURL.text);
  if (!url) return std::nullopt;
  UPnPHTTPRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  // The SOAPACTION value is the service type, a '#' and the action, all inside double quotes. The
  // quotes are part of the header value.
  request.headers = {
      {"Content-Type", R"(text/xml; charset="utf-8")"},
      {"SOAPACTION", "\"" + service.serviceType + "#" + std::string(action) + "\""},
      {"Connection", "close"},
  };
  // Type and action come from the same variables as the SOAPACTION header, so header and body
  // cannot disagree.
  request.body = soapEnvelope(service.serviceType, action, arguments);
  return request;
}

// Each path calls the completion once. A refused control URL is reported before this method
// returns; the other results come from the transport's callback.
void UPnPPortMapper::getExternalIPAddress(const UPnPWANService& service,
                                          const std::shared_ptr<UPnPHTTPTransport>& http,
                                          std::shared_ptr<const XMLEventReading> xmlReader,
                                          std::shared_ptr<UPnPCancellation> cancellation,
                                          std::function<void(ExternalIPResult)> completion) {
  auto request = soapRequest(service, "GetExternalIPAddress", "");
  if (!request) return completion(core::Unexpected{UPnPFailure{UPnPError::invalidURL()}});
  // The callback owns the reader and the completion and holds no mapper, so the answer can still
  // be handled once the mapper has been destroyed.
  http->perform(
      std::move(*request), actionTimeout, UPnPHTTPTransport::maximumBodyBytes, std::move(cancellation),
      [xmlReader = std::move(xmlReader), completion = std::move(completion)](UPnPHTTPResult result) {
        if (!result) return completion(core::Unexpected{result.error()});
        if (result->statusCode != 200) {
          return completion(core::Unexpected{UPnPFailure{UPnPError::httpStatus(result->statusCode)}});
        }
        // None here covers several cases at once: unreadable XML, a fault in the body, no address
        // element, or an address that is not public. The caller sees one error for all of them.
        auto address = UPnPXMLParser::parseExternalIPAddress(*xmlReader, result->body);
        if (!address) return completion(core::Unexpected{UPnPFailure{UPnPError::invalidExternalIP()}});
        completion(std::move(*address));
      });
}

// Reports success as an empty optional and failure as a filled one, the reverse of how a result
// type reads.
void UPnPPortMapper::addPortMapping(const ActiveLease& lease, const std::shared_ptr<UPnPHTTPTransport>& http,
                                    std::shared_ptr<const XMLEventReading> xmlReader,
                                    std::shared_ptr<UPnPCancellation> cancellation,
                                    std::function<void(std::optional<UPnPFailure>)> completion) {
  // Checked before anything is sent. The client address is placed in the XML as it stands, and
  // port 0 cannot name a real endpoint; a zero port is reported under the same error as a bad
  // address.
  if (!isPrivateLANIPv4(lease.internalClient) || lease.externalPort == 0 || lease.internalPort == 0) {
    return completion(UPnPFailure{UPnPError::invalidLocalAddress()});
  }
  auto request = soapRequest(lease.service, "AddPortMapping", addPortMappingArguments(lease));
  if (!request) return completion(UPnPFailure{UPnPError::invalidURL()});
  http->perform(
      std::move(*request), actionTimeout, UPnPHTTPTransport::maximumBodyBytes, std::move(cancellation),
      [xmlReader = std::move(xmlReader), completion = std::move(completion)](UPnPHTTPResult result) {
        if (!result) return completion(result.error());
        // A refusal that comes as 500 with a UPnP error body is a status, not a fault.
        if (result->statusCode != 200)
          return completion(UPnPFailure{UPnPError::httpStatus(result->statusCode)});
        // Status 200 alone is not enough: the body must also be readable XML without a fault
        // element.
        if (!UPnPXMLParser::isSuccessResponse(*xmlReader, result->body)) {
          return completion(UPnPFailure{UPnPError::soapFault()});
        }
        completion(std::nullopt);
      });
}

// Fire and forget: the answer is dropped and no failure is reported, because a clean-up has nobody
// left to tell. Without a valid URL or a transport it does nothing.
void UPnPPortMapper::deletePortMapping(const ActiveLease& lease,
                                       const std::shared_ptr<UPnPHTTPTransport>& http) {
  auto request = soapRequest(lease.service, "DeletePortMapping", deletePortMappingArguments(lease));
  if (!request || !http) return;
  // Its own cancellation: a delete is never cut short by the run that asked for it.
  http->perform(std::move(*request), deleteTimeout, UPnPHTTPTransport::maximumBodyBytes,
                std::make_shared<UPnPCancellation>(), [](UPnPHTTPResult) {});
}

}  // namespace kestrune
