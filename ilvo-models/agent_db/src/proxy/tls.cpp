/*
 * Turns a proxy TLS setting into a list of base64 DER trust anchors, using OpenSSL to read and
 * check the certificates. PEM text, whether imported or built in, goes through
 * validate_proxy_ca_bundle, which takes it block by block and accepts it only if each block is a
 * CA certificate. OpenSSL reports errors through a per-thread queue, so the helpers clear it
 * around their calls to keep messages tied to the right failure.
 */
#include "ilvo/models/proxy/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ilvo/models/build_inputs.h"
#include "kit/json/json.h"
#include "kit/text/base64.h"
#include "kit/text/unicode.h"

namespace ilvo::models::proxy {
namespace {

constexpr std::size_t max_bundle_bytes = 65536;
constexpr std::size_t max_certificates = 16;
constexpr std::string_view begin_marker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view end_marker = "-----END CERTIFICATE-----";

std::unexpected<Error> refuse(std::string message) { return std::unexpected(Error::usage(std::move(message))); }

// The description of OpenSSL's most recent error on this thread; the queue is
// left empty for the next caller.
std::string openssl_fault() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown error";
  // OpenSSL may have no text for a code, in which case the reason number is shown instead.
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : "error " + std::to_string(ERR_GET_REASON(last));
}

// The number of extensions with this NID, and the decoded one when there is
// exactly one and it decodes.
template <class T>
struct ExtensionLookup {
  int count = 0;
  T* decoded = nullptr;
};

template <class T>
ExtensionLookup<T> find_extension(X509* cert, int nid) {
  ExtensionLookup<T> out;
  // The search starts after the position it is given, so -1 begins at the first extension and
  // passing pos back finds the next. A negative result ends the loop.
  for (int pos = X509_get_ext_by_NID(cert, nid, -1); pos >= 0; pos = X509_get_ext_by_NID(cert, nid, pos)) ++out.count;
  // Decoding allocates a new object that the caller must free; check_ca wraps it in a unique_ptr
  // at once.
  if (out.count == 1)
    out.decoded = static_cast<T*>(X509V3_EXT_d2i(X509_get_ext(cert, X509_get_ext_by_NID(cert, nid, -1))));
  ERR_clear_error();
  return out;
}

Result<void> check_ca(X509* cert) {
  auto constraints = find_extension<BASIC_CONSTRAINTS>(cert, NID_basic_constraints);
  std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> bc(constraints.decoded, BASIC_CONSTRAINTS_free);
  // A count of 1 without a decoded object means the extension is malformed. A count of 0 falls
  // through to the next line, which refuses it as not being a CA.
  if (constraints.count > 1 || (constraints.count == 1 && !bc)) return refuse("Invalid CA basic constraints");
  if (!bc || !bc->ca) return refuse("Certificate must be a certificate authority (CA), not a website certificate");

  auto usage = find_extension<ASN1_BIT_STRING>(cert, NID_key_usage);
  std::unique_ptr<ASN1_BIT_STRING, decltype(&ASN1_BIT_STRING_free)> ku(usage.decoded, ASN1_BIT_STRING_free);
  // Key usage is optional, unlike basic constraints: a certificate without it passes, but one that
  // has it must allow certificate signing.
  if (usage.count > 1 || (usage.count == 1 && !ku)) return refuse("Invalid CA key usage");
  // keyCertSign is bit 5 of the KeyUsage BIT STRING.
  if (ku && !ASN1_BIT_STRING_get_bit(ku.get(), 5)) return refuse("CA certificate does not permit certificate signing");
  return {};
}

// The BIO reads the block's memory without copying it, so the text must outlive the call. The size
// fits an int because the bundle limit is 65536 bytes.
Result<Certificate> decode_block(std::string_view block) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                BIO_free);
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!cert) return refuse("Invalid X.509 certificate: " + openssl_fault());
  return Certificate(cert);
}

}  // namespace

// Takes over the pointer, which is released with X509_free when the Certificate goes away.
Certificate::Certificate(x509_st* owned) : cert_(owned) {}

void Certificate::Free::operator()(x509_st* c) const { X509_free(c); }

std::expected<std::string, std::string> Certificate::der() const {
  ERR_clear_error();
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it is copied and then freed
  // here. The length is passed explicitly because DER can contain zero bytes.
  const int n = i2d_X509(cert_.get(), &out);
  if (n < 0) return std::unexpected(openssl_fault());
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return bytes;
}

Result<ProxyTls> parse_stored_proxy_tls(std::string_view text) {
  auto tls = kit::json::from_text<ProxyTls>(text);
  if (!tls)
    return std::unexpected(Error::message("Invalid stored proxy TLS configuration: " + tls.error().to_string()));
  return std::move(*tls);
}

// All or nothing: the first bad block refuses the whole bundle, and certificates are returned in
// their order in the text.
Result<std::vector<Certificate>> validate_proxy_ca_bundle(std::string_view text) {
  if (text.size() > max_bundle_bytes) return refuse("Proxy CA bundle must be at most 64 KiB");
  std::string_view rest = kit::text::trim(text);
  if (rest.empty()) return refuse("Import at least one PEM CA certificate");
  std::vector<Certificate> accepted;
  while (!rest.empty()) {
    // Anything but white space between blocks is refused, including a private key block. Sixteen
    // certificates are accepted; a seventeenth block stops here before it is decoded.
    if (!rest.starts_with(begin_marker) || accepted.size() >= max_certificates)
      return refuse("Import a PEM bundle containing 1\u201316 CA certificates and no private keys");
    const std::size_t end = rest.find(end_marker, begin_marker.size());
    if (end == std::string_view::npos) return refuse("Incomplete PEM certificate");
    const std::size_t block_end = end + end_marker.size();
    // The slice ends right at the end marker, so a line break is added to close the last PEM line.
    auto cert = decode_block(std::string(rest.substr(0, block_end)) + "\n");
    if (!cert) return std::unexpected(std::move(cert.error()));
    if (auto ok = check_ca(cert->get()); !ok) return std::unexpected(std::move(ok.error()));
    accepted.push_back(std::move(*cert));
    rest = kit::text::trim(rest.substr(block_end));
  }
  return accepted;
}

Result<std::vector<std::string>> proxy_tls_ca_certificates(const ProxyTls& tls) {
  return proxy_tls_ca_certificates(tls, build_inputs::bright_data_root_ca_pem());
}

Result<std::vector<std::string>> proxy_tls_ca_certificates(const ProxyTls& tls, std::string_view bright_data_root_pem) {
  std::string_view bundle;
  // System TLS gives an empty list and no error, whereas an empty custom bundle is refused by the
  // validation below.
  if (std::holds_alternative<ilvo::client::SystemTls>(tls)) return std::vector<std::string>{};
  if (std::holds_alternative<ilvo::client::BrightDataTls>(tls))
    bundle = bright_data_root_pem;
  else
    bundle = std::get<ilvo::client::CustomTls>(tls).certificate_pem;
  auto certs = validate_proxy_ca_bundle(bundle);
  if (!certs) return std::unexpected(std::move(certs.error()));
  std::vector<std::string> anchors;
  anchors.reserve(certs->size());
  for (const auto& c : *certs) {
    auto der = c.der();
    if (!der) return std::unexpected(Error::message("Could not encode proxy CA: " + der.error()));
    anchors.push_back(kit::text::base64_encode(*der));
  }
  return anchors;
}

}  // namespace ilvo::models::proxy
