/*
 * Tests certificate pinning, from its helpers up to the pinned HTTPS client. The helpers come
 * first: fingerprint and address normalization, the SHA-256 digest and the verifier's debug text.
 * PinnedTest's get() builds a fresh pinned client for every request and runs the send to
 * completion on the fixture's runtime, so anything shared between calls is shared by the clients
 * themselves. The test servers record each handshake and request, which lets the tests prove what
 * reached the wire.
 */
#include "src/base/pin.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "platform/system.hpp"
#include "support/certs.hpp"
#include "support/fake_team_server.hpp"
#include "support/https_server.hpp"

namespace kavelo {
namespace {

using namespace std::chrono_literals;
using testing::CertificateSpec;
using testing::HttpsOptions;
using testing::HttpsServer;
using testing::KeyKind;
using testing::make_certificate;
using testing::Reply;
using testing::TestCertificate;

// Sixty-four lowercase hex digits, the form normalize_fingerprint returns, so it serves as both
// input and expected output below.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Every accepted spelling must come out as exactly kHex: bare digits, upper-case colon pairs, and
// digits broken by ASCII whitespace, U+00A0 or U+2003. The refused rows give nullopt: 63 or 65
// digits, a hyphen, a 'g', an accented letter, or nothing.
TEST(NormalizeFingerprint, WrittenFormsAndRefusals) {
  std::string pairs;  // "01:23:45:...", upper case
  // A colon goes before every pair but the first, giving 32 pairs, 31 colons and 95 characters.
  for (size_t i = 0; i < kHex.size(); i += 2) pairs += (i ? ":" : "") + kHex.substr(i, 2);
  for (char& c : pairs) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {kHex, kHex},
      {pairs, kHex},
      {"  " + kHex.substr(0, 32) + "\n" + kHex.substr(32) + "\t", kHex},
      {kHex.substr(0, 16) + " " + kHex.substr(16, 16) + "\u00a0" + kHex.substr(32, 16) + "\u2003" + kHex.substr(48),
       kHex},
      {kHex.substr(0, 63), std::nullopt},
      {kHex + "0", std::nullopt},
      {kHex.substr(0, 32) + "-" + kHex.substr(32), std::nullopt},
      {kHex.substr(0, 63) + "g", std::nullopt},
      {kHex.substr(0, 63) + "\u00e9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_fingerprint(c.in), c.out) << c.in;
}

TEST(NormalizeServerUrl, Table) {
  const std::string only_https = "Alleen https:// is toegestaan voor een Kavelo Server.";
  const std::string invalid = "Geen geldig adres.";
  struct Case {
    std::string in;
    std::expected<std::string, std::string> out;
  } cases[] = {
      {"  https://10.0.0.5:8443/some/path?x=1  ", "https://10.0.0.5:8443"},
      {"10.0.0.5:8443", "https://10.0.0.5:8443"},
      {"Team.Example", "https://Team.Example"},
      {"team.example/ path", "https://team.example"},
      {"\u00a0https://team.example:99999\u2003", "https://team.example:99999"},
      {"http://10.0.0.5:8443", std::unexpected(only_https)},
      {"  http://x", std::unexpected(only_https)},
      {"", std::unexpected(invalid)},
      {"https://", std::unexpected(invalid)},
      {"https:///path", std::unexpected(invalid)},
      {"team example", std::unexpected(invalid)},
      {"user@team.example", std::unexpected(invalid)},
      {"https://user:pw@team.example/", std::unexpected(invalid)},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server_url(c.in), c.out) << c.in;
}

// Known digests of "abc" and of the empty input, written as two lowercase hex digits per byte,
// like the fingerprints.
TEST(Sha256, PublishedVectors) {
  auto hex = [](const std::array<unsigned char, 32>& d) {
    std::string s;
    for (unsigned char b : d) s += fmt::format("{:02x}", b);
    return s;
  };
  EXPECT_EQ(hex(sha256_digest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256_digest("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The record field prints None without a slot, and Some(CaptureSlot(None)) for a slot that has
// recorded nothing yet.
TEST(PinVerifier, DebugFormNamesTheFields) {
  PinVerifier pinning{kHex, CryptoProvider::make_default(), nullptr};
  EXPECT_EQ(pinning.debug_string(),
            "PinVerifier { fp: \"" + kHex + "\", provider: CryptoProvider { library: default }, record: None }");
  auto slot = std::make_shared<CaptureSlot>();
  PinVerifier capturing{"", CryptoProvider::make_default(), slot};
  EXPECT_NE(capturing.debug_string().find("record: Some(CaptureSlot(None))"), std::string::npos);
}

// The pin is normalized before any client is built, and every refusal gives this one text, so an
// empty, short or non-hex pin never reaches a connection.
TEST(PinnedClient, RefusesFingerprintsThatDoNotNormalise) {
  for (const char* fp : {"", "abc", "zz"}) {
    auto client = pinned_client(fp, std::nullopt);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "ongeldige vingerafdruk");
  }
}

class PinnedTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};

  // The time-out is 10 s unless one is given. A pin refused while the client is built comes back
  // prefixed "client: ", so it cannot be taken for an error from sending.
  std::expected<http::Response, std::string> get(std::string_view fp, const std::string& url,
                                                 std::optional<std::chrono::milliseconds> timeout = 10s) {
    auto client = pinned_client(fp, timeout);
    if (!client) return std::unexpected("client: " + client.error());
    return rt.block_on(client->send(http::Request::get(url)));
  }
  static std::string mismatch_error(const HttpsServer& server) {
    return "TLS handshake with 127.0.0.1:" + std::to_string(server.port()) + " failed: " + std::string(kPinMismatchText);
  }
};

// Only the pin decides: an expired certificate, one whose names match nothing, and one with an
// RSA-2048 key all connect. Each round has its own server, so a single handshake means the request
// used a single connection.
TEST_F(PinnedTest, RightPinConnectsWhateverTheCertificateSaysOtherwise) {
  CertificateSpec rsa;
  rsa.key = KeyKind::rsa_2048;
  const TestCertificate certs[] = {make_certificate(), testing::expired_certificate(),
                                   testing::unrelated_names_certificate(), make_certificate(rsa)};
  for (const auto& cert : certs) {
    HttpsServer server(cert);
    server.route("GET", "/api/health", Reply::json(200, {{"status", "ok"}}));
    // Colon pairs in upper case are the same pin.
    std::string written;
    for (size_t i = 0; i < cert.fingerprint.size(); i += 2) written += (i ? ":" : "") + cert.fingerprint.substr(i, 2);
    for (char& c : written) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = get(written, server.url("/api/health"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    // An address is never sent as a server name.
    ASSERT_EQ(server.handshakes().size(), 1u);
    EXPECT_EQ(server.handshakes()[0].server_name, std::nullopt);
  }
}

// A host name, unlike an address, is sent as the TLS server name. The certificate's names do not
// match it, yet the request succeeds because the name plays no part in the check.
TEST_F(PinnedTest, HostNameIsSentAsServerNameAndChecksNothing) {
  HttpsServer server(testing::unrelated_names_certificate());
  server.route("GET", "/", Reply::text(200, "ok"));
  auto r = get(server.certificate().fingerprint, "https://localhost:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.handshakes().at(0).server_name, "localhost");
}

// The test relies on each make_certificate call giving a new fingerprint. No request reaches the
// server, so the pin is checked inside the handshake, before any HTTP bytes are sent.
TEST_F(PinnedTest, WrongPinFailsWithTheMismatchText) {
  HttpsServer server(make_certificate());
  server.route("GET", "/", Reply::text(200, "secret"));
  auto r = get(make_certificate().fingerprint, server.url("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), mismatch_error(server));
  EXPECT_TRUE(server.requests().empty());
}

// Two clients with the same pin reuse one connection, since one handshake serves both requests. A
// client with another pin does not take that connection: it makes its own handshake, fails it and
// sends nothing, so the request count stays 2.
TEST_F(PinnedTest, ClientsWithTheSamePinShareConnectionsAndNoOtherPinDoes) {
  HttpsServer server(make_certificate());
  server.route("GET", "/", Reply::text(200, "ok"));
  const std::string fp = server.certificate().fingerprint;
  ASSERT_TRUE(get(fp, server.url("/")));  // each call builds a new pinned client
  ASSERT_TRUE(get(fp, server.url("/")));
  EXPECT_EQ(server.handshakes().size(), 1u);
  auto other = get(make_certificate().fingerprint, server.url("/"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), mismatch_error(server));
  EXPECT_EQ(server.requests().size(), 2u);
}

// The error is the ordinary mismatch text, so the pin was compared with the server's own
// certificate and not with the authority above it.
TEST_F(PinnedTest, OnlyTheEndEntityCertificateCounts) {
  // The server sends a chain whose authority carries the pinned fingerprint; its own certificate does not.
  TestCertificate ca = make_certificate(CertificateSpec{.common_name = "authority", .is_authority = true});
  HttpsServer server(make_certificate(CertificateSpec{.issuer = &ca}));
  server.route("GET", "/", Reply::text(200, "x"));
  auto r = get(ca.fingerprint, server.url("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), mismatch_error(server));
}

// The impostor presents the genuine certificate but cannot use its private key, so the pin matches
// yet the handshake cannot complete. Giving the same value for the minimum and maximum version
// tests TLS 1.2 and TLS 1.3 separately, and no request is served under either.
TEST_F(PinnedTest, ServerWithoutThePrivateKeyFailsTheHandshake) {
  CertificateSpec rsa;
  rsa.key = KeyKind::rsa_2048;
  const TestCertificate genuine = make_certificate(rsa);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    HttpsServer impostor(testing::without_its_key(genuine), HttpsOptions{.min_version = version, .max_version = version});
    impostor.route("GET", "/", Reply::text(200, "pwned"));
    auto r = get(genuine.fingerprint, impostor.url("/"));
    ASSERT_FALSE(r) << "TLS version " << version;
    EXPECT_TRUE(r.error().starts_with("TLS handshake with 127.0.0.1:")) << r.error();
    EXPECT_EQ(r.error().find(kPinMismatchText), std::string::npos) << r.error();  // the pin itself matched
    EXPECT_TRUE(impostor.requests().empty());
  }
}

// Under each forced TLS version, the client offers exactly one ALPN protocol, http/1.1, and the
// server chooses it.
TEST_F(PinnedTest, OffersOnlyHttp11AndSpeaksTls12And13) {
  const TestCertificate cert = make_certificate();
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    HttpsServer server(cert, HttpsOptions{.min_version = version, .max_version = version});
    server.route("GET", "/", Reply::text(200, "ok"));
    auto r = get(cert.fingerprint, server.url("/"));
    ASSERT_TRUE(r) << r.error();
    auto hs = server.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].version, version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
    EXPECT_EQ(hs[0].offered_alpn, std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(hs[0].chosen_alpn, "http/1.1");
  }
}

// With only h2 on the server, the two sides share no protocol, and the client treats this as a
// failed handshake; no request is served.
TEST_F(PinnedTest, ServerThatSpeaksOnlyAnotherProtocolIsRefused) {
  const TestCertificate cert = make_certificate();
  HttpsServer server(cert, HttpsOptions{.alpn = {"h2"}});
  server.route("GET", "/", Reply::text(200, "ok"));
  auto r = get(cert.fingerprint, server.url("/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TLS handshake with")) << r.error();
  EXPECT_TRUE(server.requests().empty());
}

// The route sends a 200 with half a JSON body and then stalls. The error gives the time-out in
// milliseconds, so 2s becomes "2000 ms".
TEST_F(PinnedTest, StalledBodyHitsTheTotalTimeOut) {
  const TestCertificate cert = make_certificate();
  HttpsServer server(cert);
  Reply stalled = Reply::text(200, "{\"partial\":");
  stalled.stall = true;
  server.route("GET", "/api/hub/local-tools/poll", stalled);
  // The body never ends, so the deadline is what ends the request; it is long beside the handshake and the
  // request before it, so a slow machine only makes the test slower.
  auto r = get(cert.fingerprint, server.url("/api/hub/local-tools/poll"), 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not read the answer from " + server.url("/api/hub/local-tools/poll") +
                           ": timed out after 2000 ms");
}

// Redirects are not followed: the 302 comes back with its Location header, and only /old is ever
// requested.
TEST_F(PinnedTest, RedirectIsReturnedAsItIs) {
  const TestCertificate cert = make_certificate();
  HttpsServer server(cert);
  server.route("GET", "/old", Reply::redirect(302, "/new"));
  server.route("GET", "/new", Reply::text(200, "moved"));
  auto r = get(cert.fingerprint, server.url("/old"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/new");
  EXPECT_EQ(server.requests().size(), 1u);
}

// The https-only rule is applied to the URL before any socket opens, so the plain server records
// no connection, whatever the pin.
TEST_F(PinnedTest, RefusesPlainHttpBeforeConnecting) {
  testing::HttpServer plain;
  plain.route("GET", "/", Reply::text(200, "x"));
  auto r = get(kHex, plain.url("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused to send a request to \"" + plain.url("/") + "\": only https is allowed");
  EXPECT_EQ(plain.connections(), 0u);
}

// An empty pin with a slot accepts both certificates and records each one's fingerprint; the slot
// starts empty. One client serves both rounds, each against a new server, so each handshake
// overwrites the slot and the second certificate's fingerprint is what remains.
TEST_F(PinnedTest, CaptureModeRecordsWhatOpensslPrintsAndKeepsTheLast) {
  const TestCertificate first = make_certificate();
  const TestCertificate second = testing::expired_certificate();
  auto slot = std::make_shared<CaptureSlot>();
  auto tls = pinned_tls_config(PinVerifier{"", CryptoProvider::make_default(), slot});
  ASSERT_TRUE(tls) << tls.error();
  const http::Client client = team_client(*tls, 10s);
  EXPECT_EQ(slot->get(), std::nullopt);

  for (const auto* cert : {&first, &second}) {
    HttpsServer server(*cert);
    server.route("GET", "/api/auth/mode", Reply::json(200, {{"auth_mode", "hub"}}));
    auto r = rt.block_on(client.send(http::Request::get(server.url("/api/auth/mode"))));
    ASSERT_TRUE(r) << r.error();
    // The fingerprint as the openssl tool prints it: "sha256 Fingerprint=AB:CD:...".
    auto printed = real_runner()->run(ProgramCall{.program = "openssl",
                                                  .args = {"x509", "-noout", "-fingerprint", "-sha256"},
                                                  .stdin_data = cert->cert_pem()});
    ASSERT_TRUE(printed && printed->success()) << (printed ? printed->err : printed.error());
    // Everything after the '=' is kept, trailing newline included. Normalization drops that
    // whitespace and lower-cases the colon pairs, so both sides compare as 64 hex digits.
    const std::string tool = printed->out.substr(printed->out.find('=') + 1);
    EXPECT_EQ(slot->get(), normalize_fingerprint(tool));
  }
  EXPECT_EQ(slot->get(), second.fingerprint);
}

// The fake server knows one member key, for device dev-7, and hands an accepted key's device to
// the route, which echoes it together with the client header. A key the server does not know gets
// 401 with error type unauthorized.
TEST_F(PinnedTest, MemberRequestReachesTheFakeTeamServer) {
  testing::FakeTeamServer server;
  server.add_member("member-key-1", "dev-7");
  server.member_route("GET", "/api/hub/compute/mine", [](const testing::ServedRequest& r, const std::string& device) {
    return Reply::json(200, {{"device", device}, {"client", r.header("x-kavelo-client").value_or("")}});
  });
  auto client = pinned_client(server.fingerprint(), 8s);
  ASSERT_TRUE(client) << client.error();
  auto request = [&](std::string key) {
    return rt.block_on(client->send(http::Request::get(server.base_url() + "/api/hub/compute/mine")
                                        .header("Authorization", "Bearer " + key)
                                        .header("x-kavelo-client", "2.1.23/macos/dev-7")));
  };
  auto member = request("member-key-1");
  ASSERT_TRUE(member) << member.error();
  EXPECT_EQ(member->json(), (nlohmann::json{{"device", "dev-7"}, {"client", "2.1.23/macos/dev-7"}}));
  auto stranger = request("guessed");
  ASSERT_TRUE(stranger) << stranger.error();
  EXPECT_EQ(stranger->status, 401);
  EXPECT_EQ((*stranger->json())["error"]["type"], "unauthorized");
}

}  // namespace
}  // namespace kavelo
