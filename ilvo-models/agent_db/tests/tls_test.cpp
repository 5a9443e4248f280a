/*
 * Runs the proxy's CA checks on certificates that the openssl program makes for the test run. The
 * fixture writes one certificate and key per name into a temporary folder before its first test,
 * and the tests read them back as PEM text, join them, cut them or change them in memory. Bundles
 * go through validate_proxy_ca_bundle, and proxy_tls_ca_certificates is compared with the encoding
 * openssl itself produces. The last two tests need no folder: they cover the built-in root and the
 * reading of stored TLS settings from JSON.
 */
#include "ilvo/models/proxy/tls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ilvo/models/build_inputs.h"
#include "outcome.h"
#include "test_support/run_process.h"

namespace ilvo::models::proxy {
namespace {

using testing::outcome;

const std::string not_a_ca = "Usage: Certificate must be a certificate authority (CA), not a website certificate";
// One message serves several faults: a private key, text outside the certificates, or a
// seventeenth certificate. The range is written with an en dash (U+2013), not a hyphen, and must
// match exactly.
const std::string wrong_content = "Usage: Import a PEM bundle containing 1\u201316 CA certificates and no private keys";

std::string show_count(const std::vector<Certificate>& certs) { return std::to_string(certs.size()); }

// Certificates made by the openssl program, once for the whole suite.
class ProxyTlsBundle : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the files are shared and a test must not
  // change them.
  static void SetUpTestSuite() {
    // The process id in the folder name keeps test processes that run at the same time out of each
    // other's files.
    dir_ =
        new std::filesystem::path(std::filesystem::temp_directory_path() / ("ilvo-tls-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    make("ca", "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n");
    // Without a key usage extension a certificate is not restricted in its use, so this one must
    // pass; the next has the extension but lacks keyCertSign and must fail.
    make("ca_no_usage", "basicConstraints = critical,CA:TRUE\n");
    make("ca_no_signing", "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,digitalSignature,cRLSign\n");
    make("leaf_no_constraints", "keyUsage = digitalSignature\n");
    make("leaf_ca_false", "basicConstraints = CA:FALSE\n");
    // This one and the next give an extension as raw DER of the wrong ASN.1 type, so the extension
    // is present but cannot be decoded. That has to be an error and not count as absent.
    make("bad_constraints", "2.5.29.19 = DER:04:00\n");
    make("bad_usage", "basicConstraints = CA:TRUE\n2.5.29.15 = DER:02:01:05\n");
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // A self-signed EC certificate with exactly the given extensions.
  static void make(const std::string& name, const std::string& extensions) {
    const auto base = *dir_ / name;
    // The stream is a temporary, destroyed at the end of the statement, so the file is complete
    // and closed before openssl reads it. prompt = no keeps openssl from waiting for input.
    std::ofstream(base.string() + ".cnf") << "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = ext\n"
                                          << "[dn]\nCN = " << name << "\n[ext]\n"
                                          << extensions;
    // -nodes leaves the key unencrypted, so with_duplicate can load it without a passphrase.
    const auto r = test_support::run_process(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
         "-config", base.string() + ".cnf", "-keyout", base.string() + ".key", "-out", base.string() + ".pem"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The certificate `name` with its extension `nid` given twice, signed
  // again with its key (the openssl program refuses to write such a thing).
  static std::string with_duplicate(const std::string& name, int nid) {
    // The memory BIOs read these strings in place without copying them, so both must live until
    // the BIOs are freed.
    const std::string cert_pem = pem(name), key_pem = pem(name, ".key");
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The first -1 searches from the start and the last one appends at the end. X509_add_ext
    // stores its own copy, so the certificate then owns two separate extensions.
    X509_add_ext(cert, X509_get_ext(cert, X509_get_ext_by_NID(cert, nid, -1)), -1);
    // The added extension changes the signed content, so the old signature no longer fits and a
    // new one is made.
    X509_sign(cert, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    // The pointer refers to memory the BIO owns, so the text is copied out before BIO_free.
    const long n = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(out);
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(kb);
    BIO_free(cb);
    return text;
  }
  // Also reads the private key when given ".key". A file that cannot be opened comes back as an
  // empty string.
  static std::string pem(const std::string& name, const char* ext = ".pem") {
    std::ifstream in((*dir_ / name).string() + ext);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // What `openssl x509 -outform DER | base64 -w0` makes of the certificate.
  static std::string openssl_anchor(const std::string& name) {
    const auto der =
        test_support::run_process({"openssl", "x509", "-in", (*dir_ / name).string() + ".pem", "-outform", "DER"});
    // -w0 turns off line wrapping, so the output is one unbroken string that can be compared
    // directly.
    return test_support::run_process({"base64", "-w0"}, {.input = der.out}).out;
  }

  static std::filesystem::path* dir_;
};
std::filesystem::path* ProxyTlsBundle::dir_ = nullptr;

TEST_F(ProxyTlsBundle, CertificateChecks) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"ca", "ok: 1"},
      {"ca_no_usage", "ok: 1"},
      {"ca_no_signing", "Usage: CA certificate does not permit certificate signing"},
      {"leaf_no_constraints", not_a_ca},
      {"leaf_ca_false", not_a_ca},
      {"bad_constraints", "Usage: Invalid CA basic constraints"},
      {"bad_usage", "Usage: Invalid CA key usage"},
  };
  // Each certificate is passed alone, so the message can come only from its own extensions.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(validate_proxy_ca_bundle(pem(c.name)), show_count), c.expected) << c.name;
  // Both copies are valid on their own; having the extension twice is the fault, and it gets the
  // same message as one that cannot be decoded.
  EXPECT_EQ(outcome(validate_proxy_ca_bundle(with_duplicate("ca", NID_basic_constraints)), show_count),
            "Usage: Invalid CA basic constraints");
  EXPECT_EQ(outcome(validate_proxy_ca_bundle(with_duplicate("ca", NID_key_usage)), show_count),
            "Usage: Invalid CA key usage");
}

TEST_F(ProxyTlsBundle, BundleShape) {
  const std::string ca = pem("ca"), other = pem("ca_no_usage");
  std::string sixteen;
  // The same certificate sixteen times over: repeats are counted, not merged, so this just reaches
  // the limit.
  for (int i = 0; i < 16; ++i) sixteen += ca;
  struct Case {
    std::string name;
    std::string bundle;
    std::string expected;
  };
  // Everything before the end line, used both as an incomplete block and as the start of the
  // corrupt one.
  const std::string cut = ca.substr(0, ca.find("-----END"));
  // White space around and between certificates is accepted, but other text is not, even after the
  // dashes of an end line. The corrupt case swaps four characters for "!!!!" from offset 40, past
  // the 28 bytes of the begin line, so the block keeps its length and frame and fails only when
  // its Base64 is decoded.
  const Case cases[] = {
      {"blank lines between", "\n\n" + ca + "\n \r\n\t" + other + "\n\n", "ok: 2"},
      {"sixteen", sixteen, "ok: 16"},
      {"seventeen", sixteen + ca, wrong_content},
      {"white space only", " \n\t\u3000 ", "Usage: Import at least one PEM CA certificate"},
      {"empty", "", "Usage: Import at least one PEM CA certificate"},
      {"private key after", ca + pem("ca", ".key"), wrong_content},
      {"text between", ca + "comment\n" + other, wrong_content},
      {"text on the end line", ca.substr(0, ca.size() - 1) + " x\n", wrong_content},
      {"no end line", cut, "Usage: Incomplete PEM certificate"},
      {"corrupt base64", cut.substr(0, 40) + "!!!!" + cut.substr(44) + "-----END CERTIFICATE-----\n",
       "Usage: Invalid X.509 certificate: bad base64 decode"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_proxy_ca_bundle(c.bundle), show_count), c.expected) << c.name;
}

TEST_F(ProxyTlsBundle, SizeLimitComesFirst) {
  const std::string ca = pem("ca");
  // Pads with newlines to exactly 65536 bytes, the 64 KiB limit, which still passes.
  std::string exact = ca + std::string(65536 - ca.size(), '\n');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(outcome(validate_proxy_ca_bundle(exact), show_count), "ok: 1");
  // One more newline is refused, so the limit applies to the text as given, before white space is
  // ignored.
  EXPECT_EQ(outcome(validate_proxy_ca_bundle(exact + "\n"), show_count),
            "Usage: Proxy CA bundle must be at most 64 KiB");
  // This text is not PEM at all, yet the size is what gets reported: the length is checked before
  // the content.
  EXPECT_EQ(outcome(validate_proxy_ca_bundle(std::string(65537, 'x')), show_count),
            "Usage: Proxy CA bundle must be at most 64 KiB");
}

TEST_F(ProxyTlsBundle, TrustAnchorsAreTheDerInBase64) {
  auto show = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  };
  const std::string bundle = pem("ca") + pem("ca_no_usage");
  // The anchors keep the order of the bundle.
  EXPECT_EQ(outcome(proxy_tls_ca_certificates(ilvo::client::CustomTls{bundle}, ""), show),
            "ok: " + openssl_anchor("ca") + "," + openssl_anchor("ca_no_usage"));
  // In this mode the certificate comes from the second argument, which stands for the built-in
  // root here.
  EXPECT_EQ(outcome(proxy_tls_ca_certificates(ilvo::client::BrightDataTls{}, pem("ca")), show),
            "ok: " + openssl_anchor("ca"));
  // System mode gives no anchors and does not look at the second argument, which is not even PEM.
  EXPECT_EQ(outcome(proxy_tls_ca_certificates(ilvo::client::SystemTls{}, "not used"), show), "ok: ");
  // A custom bundle goes through the same CA check here, so a website certificate is refused with
  // the same message.
  EXPECT_EQ(outcome(proxy_tls_ca_certificates(ilvo::client::CustomTls{pem("leaf_ca_false")}, ""), show), not_a_ca);
}

// The built-in root is one 1907-byte PEM block of 64-character lines, and a
// CA by the bundle rules.
TEST(ProxyTlsBuiltIn, BrightDataRootIsOneCertificate) {
  const std::string_view root = build_inputs::bright_data_root_ca_pem();
  EXPECT_EQ(root.size(), 1907u);
  EXPECT_TRUE(root.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(root.ends_with("-----END CERTIFICATE-----\n"));
  // Called without a root, so the default is used; success shows that it passes the same checks as
  // an imported bundle.
  auto anchors = proxy_tls_ca_certificates(ilvo::client::BrightDataTls{});
  ASSERT_TRUE(anchors) << anchors.error().render_for_stderr();
  EXPECT_EQ(anchors->size(), 1u);
}

TEST(ProxyTlsStored, Reading) {
  // Writes the parsed value back as JSON, so the comparison shows which fields were kept.
  auto read = [](std::string_view text) {
    return outcome(parse_stored_proxy_tls(text), [](const ProxyTls& t) { return kit::json::to_text(t); });
  };
  const std::string prefix = "Capture: Invalid stored proxy TLS configuration: ";
  EXPECT_EQ(read(R"({"mode":"system"})"), R"(ok: {"mode":"system"})");
  // System and bright_data drop fields they do not use, whatever their type.
  EXPECT_EQ(read(R"({"mode":"system","certificate_pem":"x","other":1})"), R"(ok: {"mode":"system"})");
  EXPECT_EQ(read(R"({"mode":"bright_data","x":[]})"), R"(ok: {"mode":"bright_data"})");
  // Reading does not check the certificate itself: the word PEM is accepted here, and only the
  // field's presence and type matter.
  EXPECT_EQ(read(R"({"mode":"custom","certificate_pem":"PEM"})"), R"(ok: {"mode":"custom","certificate_pem":"PEM"})");
  EXPECT_EQ(read(R"({"mode":"custom"})"), prefix + "missing field `certificate_pem`");
  // Custom mode is stricter than the other two and refuses a field it does not know.
  EXPECT_EQ(read(R"({"mode":"custom","certificate_pem":"PEM","label":"x"})"),
            prefix + "unknown field `label`, expected `certificate_pem`");
  EXPECT_EQ(read(R"({"mode":"custom","certificate_pem":7})"), prefix + "invalid type: integer `7`, expected a string");
  // Errors about the mode carry a position, unlike those inside a custom entry. Column 23 is the
  // closing brace, where the object ends without a mode; in the next case column 16 is the closing
  // quote of the unknown name.
  EXPECT_EQ(read(R"({"certificate_pem":"x"})"), prefix + "missing field `mode` at line 1 column 23");
  EXPECT_EQ(read(R"({"mode":"pinned"})"),
            prefix + "unknown variant `pinned`, expected one of `system`, `bright_data`, `custom` at line 1 column 16");
  // A bare word is not JSON, so it fails at its first character and is not taken as a mode name.
  EXPECT_EQ(read("system"), prefix + "expected value at line 1 column 1");
}

}  // namespace
}  // namespace ilvo::models::proxy
