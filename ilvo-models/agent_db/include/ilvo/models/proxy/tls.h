// Which certificate authorities the browser trusts for TLS through a stored
// proxy (`proxies.tls_json`): the system's roots, the Bright Data proxy
// service's root, or a bundle the user imported. The mode record is the one
// the browser's RPC reports (`ilvo::client::ProxyTls`): tagged by `mode`;
// "system" and "bright_data" ignore other keys, "custom" requires
// `certificate_pem` and refuses any other key.
//
// A CA bundle is 1 to 16 PEM CERTIFICATE blocks separated only by white
// space, at most 64 KiB; each must be a CA (basic constraints cA) whose key
// usage, when present, permits certificate signing. Validity dates,
// signatures, self-signing, path lengths and subjects are not checked: the
// browser decides trust, this check only keeps obvious mistakes (a website
// certificate, a private key) out of the store.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/client/proxy.h"
#include "ilvo/models/error.h"

struct x509_st;

namespace ilvo::models::proxy {

using ProxyTls = ilvo::client::ProxyTls;

// One parsed X.509 certificate.
class Certificate {
 public:
  explicit Certificate(x509_st* owned);
  // Its DER encoding, or the encoder's description of the fault.
  std::expected<std::string, std::string> der() const;
  x509_st* get() const { return cert_.get(); }

 private:
  struct Free {
    void operator()(x509_st* c) const;
  };
  std::unique_ptr<x509_st, Free> cert_;
};

// Reads stored `tls_json`; a fault gives Capture "Invalid stored proxy TLS
// configuration: " and the JSON reader's text. The bundle is not checked here.
Result<ProxyTls> parse_stored_proxy_tls(std::string_view text);

// The certificates of a bundle in order, or a Usage error worded for the
// user who imports it.
Result<std::vector<Certificate>> validate_proxy_ca_bundle(std::string_view text);

// The trust anchors of a mode: each certificate's DER in standard Base64, in
// bundle order. None for system; the built-in Bright Data root for
// bright_data; the user's bundle for custom. Bundle faults are returned
// unchanged.
Result<std::vector<std::string>> proxy_tls_ca_certificates(const ProxyTls& tls);
// The same with a given Bright Data root (tests use stand-ins).
Result<std::vector<std::string>> proxy_tls_ca_certificates(const ProxyTls& tls, std::string_view bright_data_root_pem);

}  // namespace ilvo::models::proxy
