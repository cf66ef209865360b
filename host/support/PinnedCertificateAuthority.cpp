/*
 * Turns PEM text into an OpenSSL trust store and checks server chains against it. The store is
 * filled once by fromPEM, while verifies builds a new context for each call, so no outcome carries
 * over to the next. OpenSSL objects sit in owners that free them on every early return.
 */
#include "host/support/PinnedCertificateAuthority.hpp"

#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace kestrune {

struct PinnedCertificateAuthority::Store {
  X509_STORE* store = nullptr;
  ~Store() {
    if (store) X509_STORE_free(store);
  }
};

namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Pointer = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves the pointer it is given past what it read, hence the local copy. Bytes that do
// not parse give a null pointer.
X509Pointer fromDer(const PinnedCertificateAuthority::Der& der) {
  const unsigned char* data = der.data();
  return X509Pointer(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
}

}  // namespace

PinnedCertificateAuthority::PinnedCertificateAuthority(std::unique_ptr<Store> store)
    : store_(std::move(store)) {}
// Defaulted here because unique_ptr can delete a Store only where the type is complete.
PinnedCertificateAuthority::~PinnedCertificateAuthority() = default;

std::shared_ptr<const PinnedCertificateAuthority> PinnedCertificateAuthority::fromPEM(std::string_view pem) {
  auto store = std::make_unique<Store>();
  store->store = X509_STORE_new();
  if (!store->store) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return nullptr;
  int added = 0;
  while (X509Pointer certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    // The store takes its own reference, so the local owner still frees its one each round.
    // Reading ends at the first null result, which the end of the text gives too.
    if (X509_STORE_add_cert(store->store, certificate.get()) == 1) ++added;
  }
  if (added == 0) return nullptr;
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<const PinnedCertificateAuthority>(new PinnedCertificateAuthority(std::move(store)));
}

bool PinnedCertificateAuthority::verifies(const std::vector<Der>& chain, std::string_view host) const {
  if (chain.empty() || host.empty()) return false;
  auto leaf = fromDer(chain.front());
  if (!leaf) return false;
  // Frees the certificates along with the stack, since the stack owns what was pushed.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
      sk_X509_new_null(), [](STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); });
  if (!intermediates) return false;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto certificate = fromDer(chain[i]);
    if (!certificate) return false;
    if (sk_X509_push(intermediates.get(), certificate.get()) == 0) return false;
    // A successful push hands over the pointer without adding a reference. Releasing it earlier
    // would leak the certificate when the push fails.
    certificate.release();
  }
  // Declared after the leaf and the intermediates, which it only borrows, so it is destroyed
  // before them.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
  if (!context || X509_STORE_CTX_init(context.get(), store_->store, leaf.get(), intermediates.get()) != 1)
    return false;
  auto* parameters = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
  // OpenSSL reads the address text up to a terminating zero, which a string_view does not promise.
  const std::string name(host);
  // An address literal must match an IP entry of the certificate, a name a DNS one.
  if (X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str()) != 1 &&
      X509_VERIFY_PARAM_set1_host(parameters, name.c_str(), name.size()) != 1)
    return false;
  return X509_verify_cert(context.get()) == 1;
}

}  // namespace kestrune
