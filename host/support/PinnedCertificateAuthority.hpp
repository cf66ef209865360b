#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kestrune {

// A certificate authority that one web profile trusts beside the system's:
// a server chain is accepted only when it leads to one of these certificates
// and names the host that was asked for. Nothing outside the profile that
// holds it is affected.
class PinnedCertificateAuthority {
 public:
  using Der = std::vector<std::uint8_t>;

  // From PEM text holding one or more CA certificates; none when it holds none
  // or cannot be read.
  static std::shared_ptr<const PinnedCertificateAuthority> fromPEM(std::string_view pem);
  ~PinnedCertificateAuthority();
  PinnedCertificateAuthority(const PinnedCertificateAuthority&) = delete;
  PinnedCertificateAuthority& operator=(const PinnedCertificateAuthority&) = delete;

  // Whether `chain` (leaf first, DER) is valid now under these authorities
  // for `host` (a name or an IP address literal).
  bool verifies(const std::vector<Der>& chain, std::string_view host) const;

 private:
  struct Store;
  explicit PinnedCertificateAuthority(std::unique_ptr<Store> store);
  std::unique_ptr<Store> store_;
};

}  // namespace kestrune
