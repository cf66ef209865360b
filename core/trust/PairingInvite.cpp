/*
 * Turns a pairing invitation into a link and back. Writing goes from the fields to JSON, then to
 * base64 behind a fixed prefix. Reading undoes this in stages, each of which must succeed before
 * the next: link shape, base64, JSON, field types, field bounds and last the expiry against the
 * caller's clock. Only an invitation that passes them all is returned.
 */
#include "core/trust/PairingInvite.hpp"

#include <boost/url/parse.hpp>

#include "core/base/Base64.hpp"
#include "core/base/TextTrimming.hpp"
#include "core/direct/PublicIPv4.hpp"
#include "core/direct/ServerURLPolicy.hpp"
#include "core/json/JsonObject.hpp"

namespace kestrune::core {

// The parameters hide the members of the same names, so the initialisers move from the arguments.
// The version is no parameter and keeps its default, currentVersion.
PairingInvite::PairingInvite(Uuid hostID, std::string hostName, std::string host, std::uint16_t port,
                             Uuid credentialID, SecretBytes secret, Date expiresAt,
                             std::optional<ConnectionEndpoint> externalEndpoint,
                             std::optional<ConnectionEndpoint> automaticExternalEndpoint,
                             std::optional<std::string> signalingURL,
                             std::optional<SecretBytes> presenceSecret)
    : hostID(hostID),
      hostName(std::move(hostName)),
      host(std::move(host)),
      port(port),
      credentialID(credentialID),
      secret(std::move(secret)),
      expiresAt(expiresAt),
      externalEndpoint(std::move(externalEndpoint)),
      automaticExternalEndpoint(std::move(automaticExternalEndpoint)),
      signalingURL(std::move(signalingURL)),
      presenceSecret(std::move(presenceSecret)) {}

// Checks presence and types only and throws JsonError when they are wrong. A port of 0 or a secret
// of the wrong length gets through, so input from outside must go through parseLink, which checks
// the bounds as well.
PairingInvite PairingInvite::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  PairingInvite invite(
      reader.required<Uuid>("hostID"), reader.required<std::string>("hostName"),
      reader.required<std::string>("host"), reader.required<std::uint16_t>("port"),
      reader.required<Uuid>("credentialID"), reader.required<SecretBytes>("secret"),
      reader.required<Date>("expiresAt"), reader.optional<ConnectionEndpoint>("externalEndpoint"),
      reader.optional<ConnectionEndpoint>("automaticExternalEndpoint"),
      reader.optional<std::string>("signalingURL"), reader.optional<SecretBytes>("presenceSecret"));
  // Without this line the constructor's default would stand, and an invitation of any other
  // version would pass the version check in hasAcceptedFields.
  invite.version = reader.required<std::int64_t>("version");
  return invite;
}

// The keys must stay the same as those read in fromJson. The result holds both secrets in the
// clear, and so does any text made from it.
nlohmann::json PairingInvite::toJson() const {
  JsonObjectWriter writer;
  writer.set("version", version);
  writer.set("hostID", hostID);
  writer.set("hostName", hostName);
  writer.set("host", host);
  writer.set("port", port);
  writer.set("credentialID", credentialID);
  writer.set("secret", secret);
  writer.set("expiresAt", expiresAt);
  writer.setOptional("externalEndpoint", externalEndpoint);
  writer.setOptional("automaticExternalEndpoint", automaticExternalEndpoint);
  writer.setOptional("signalingURL", signalingURL);
  writer.setOptional("presenceSecret", presenceSecret);
  return writer.take();
}

Expected<std::string, ConnectError> PairingInvite::pairingLink() const {
  std::string json;
  try {
    json = writeJsonText(toJson());
  } catch (const JsonError&) {
    return Unexpected{ConnectError::invalidInvite()};
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
  // The URL-safe alphabet without "=" needs no percent-encoding inside a query, so the text can be
  // appended as it is.
  return std::string(linkPrefix) + base64UrlEncodeUnpadded(ByteView(bytes, json.size()));
}

namespace {

// The single "data" value of a link whose every other component is as the
// host writes it; none for anything else.
std::optional<std::string> linkPayload(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  if (url.scheme() != "kestrune") return std::nullopt;
  // The host is compared in its encoded form, so a percent-encoded spelling of "pair" is refused
  // as well.
  if (!url.has_authority() || url.host_type() != boost::urls::host_type::name || url.encoded_host() != "pair")
    return std::nullopt;
  if (!url.encoded_path().empty() || url.has_userinfo() || url.has_fragment()) return std::nullopt;
  if (!url.has_query()) return std::nullopt;
  // Percent-decoded, with "+" kept as "+": it belongs to the base64 alphabet.
  const auto params = url.params(boost::urls::encoding_opts(false, false, false));
  // A second parameter is refused even if it repeats "data", so there is never a choice between
  // two payloads.
  if (params.size() != 1) return std::nullopt;
  const auto item = *params.begin();
  if (item.key != "data" || !item.has_value) return std::nullopt;
  return item.value;
}

// URL-safe base64 with or without padding, decoded strictly.
std::optional<Bytes> decodeLinkBase64(std::string value) {
  // Maps the two URL-safe characters back to the standard ones, then restores the padding to a
  // multiple of four: 6 characters gain "==", 7 gain "=", 8 gain nothing.
  for (char& c : value) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (value.size() % 4 != 0) value.push_back('=');
  return base64Decode(value);
}

// An absent endpoint is fine; a present one must be valid and have a public IPv4 address as its
// host. The externalEndpoint field is held only to isValid, so the two are not interchangeable.
bool isAcceptedAutomaticEndpoint(const std::optional<ConnectionEndpoint>& endpoint) {
  return !endpoint || (endpoint->isValid() && PublicIPv4::isPublic(endpoint->host));
}

// Bounds that the JSON types leave open. The port is already limited to 16 bits, so only 0 is left
// to exclude, and the name limit counts bytes: 128 bytes hold just 64 two-byte letters. Optional
// fields are checked only when present.
bool hasAcceptedFields(const PairingInvite& invite) {
  return invite.version == PairingInvite::currentVersion &&
         invite.secret.size() == PairingInvite::secretBytes && invite.port != 0 &&
         ConnectionEndpoint::isValidHost(invite.host) && !invite.hostName.empty() &&
         invite.hostName.size() <= PairingInvite::maximumHostNameBytes &&
         (!invite.externalEndpoint || invite.externalEndpoint->isValid()) &&
         isAcceptedAutomaticEndpoint(invite.automaticExternalEndpoint) &&
         (!invite.signalingURL || ServerURLPolicy::isAcceptableServerURL(*invite.signalingURL, false)) &&
         (!invite.presenceSecret || invite.presenceSecret->size() == PairingInvite::secretBytes);
}

}  // namespace

Expected<PairingInvite, ConnectError> PairingInvite::parseLink(std::string_view text, Date now) {
  const auto invalid = Unexpected{ConnectError::invalidInvite()};
  // Bounded before anything else, trimming included.
  if (text.size() > maximumLinkBytes) return invalid;
  const auto payload = linkPayload(trimWhitespaceAndNewlines(text));
  if (!payload) return invalid;
  const auto bytes = decodeLinkBase64(*payload);
  if (!bytes) return invalid;
  // The limit cannot be reached here: after the 21-byte prefix at most 4075 characters remain,
  // which decode to about 3056 bytes.
  const auto json = parseJsonText(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), maximumLinkBytes);
  if (!json) return invalid;
  PairingInvite invite;
  try {
    invite = fromJson(*json);
  } catch (const JsonError&) {
    return invalid;
  }
  // Comes before the expiry check, so a link that is both out of bounds and expired is reported as
  // invalid, not as expired.
  if (!hasAcceptedFields(invite)) return invalid;
  const double secondsLeft = invite.expiresAt.secondsSinceReferenceDate - now.secondsSinceReferenceDate;
  // An expiry equal to now already counts as expired. With 120 s left the invitation passes, with
  // 180 s it still does, with 181 s it is invalid. A device clock running more than 60 s behind
  // the host's therefore refuses a fresh 120 s invitation.
  if (secondsLeft <= 0) return Unexpected{ConnectError::expiredInvite()};
  // Written so that a clock reading of NaN is refused too.
  if (!(secondsLeft <= maximumValiditySeconds)) return invalid;
  return invite;
}

}  // namespace kestrune::core
