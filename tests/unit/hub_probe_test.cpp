/*
 * Tests the probe of a typed server address. The probe asks /api/auth/mode over HTTPS and answers
 * the normalized address together with the SHA-256 fingerprint of the certificate it saw. The
 * tests run it against the shared fixture's fake server and check the answer, the single request
 * and that nothing is stored.
 */
#include "src/team/probe.hpp"

#include <openssl/evp.h>
#include <gtest/gtest.h>

#include "src/base/config.hpp"
#include "src/team/join.hpp"
#include "team_join_app.hpp"

namespace kavelo {
namespace {

using nlohmann::json;
using testing::Reply;

class ProbeTest : public testing::TeamJoinTest {
 protected:
  std::expected<json, std::string> probe(std::string url) { return run(hub_probe_task(app, std::move(url))); }

  // The SHA-256 of the server's certificate, worked out here from its DER bytes.
  std::string expected_fingerprint() const {
    const std::string der = server.certificate().der();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // OpenSSL's EVP keeps this independent of the hashing under test; size is set to the 32 bytes
    // SHA-256 writes.
    EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
  }
};

TEST_F(ProbeTest, AnswersTheAddressAndTheFingerprintOfTheSelfSignedCertificate) {
  const std::string address = server.base_url().substr(8);  // "127.0.0.1:PORT", typed without a scheme
  // The spaces, the path and the query are all dropped, leaving base_url as the answer's url.
  auto r = probe("  " + address + "/setup/join?x=1 ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), json({{"fp", expected_fingerprint()}, {"url", server.base_url()}}).dump());
  auto asked = server.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/api/auth/mode");
  // The probe sends neither a member key nor the client header.
  EXPECT_EQ(asked[0].header("authorization"), std::nullopt);
  EXPECT_EQ(asked[0].header("x-kavelo-client"), std::nullopt);
  // Nothing on this computer changes.
  EXPECT_FALSE(std::filesystem::exists(*config_dir(app) / "hub-keys.json"));
  EXPECT_EQ(config().servers.size(), 0u);
  EXPECT_EQ(proxy_url(), std::nullopt);
}

// Only the body decides: a 404 passes when it holds auth_mode exactly "hub". Another mode, a
// different case, "hub" inside an array, an array around the object, or plain text all get the
// same refusal.
TEST_F(ProbeTest, TheModeAnswerDecidesWhateverItsStatus) {
  const std::string not_a_server = "Dit is geen Kavelo Server (of hij draait niet in servermodus).";
  struct Case {
    Reply reply;
    bool passes;
  } cases[] = {
      {Reply::json(404, {{"auth_mode", "hub"}}), true},
      {Reply::json(200, {{"auth_mode", "local"}}), false},
      {Reply::json(200, {{"auth_mode", "Hub"}}), false},
      {Reply::json(200, {{"auth_mode", json::array({"hub"})}}), false},
      {Reply::json(200, json::array({{{"auth_mode", "hub"}}})), false},
      {Reply::text(200, "hub"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server.route("GET", "/api/auth/mode", c.reply);
    auto r = probe(server.base_url());
    if (c.passes) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(r, std::unexpected(not_a_server));
    }
  }
}

TEST_F(ProbeTest, AStalledServerIsNoConnection) {
  // The app's join timings are replaced with a 300 ms probe time-out, so the stalled answer ends
  // the probe quickly with the no-connection text.
  app.states().manage(std::make_shared<JoinTimings>(JoinTimings{.probe_timeout = std::chrono::milliseconds(300)}));
  Reply stalled = Reply::json(200, {{"auth_mode", "hub"}});
  stalled.stall = true;
  server.route("GET", "/api/auth/mode", stalled);
  auto r = probe(server.base_url());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Geen verbinding met " + server.base_url() + ": ")) << r.error();
}

// A header value longer than Beast can hold (65,533 bytes) would throw on a runtime thread; the head is
// refused as malformed instead, and the probe reports no connection.
TEST_F(ProbeTest, AnAnswerWithAnOverLongHeaderIsNoConnection) {
  server.route("GET", "/api/auth/mode", Reply::long_header(70 * 1024));
  auto r = probe(server.base_url());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Geen verbinding met " + server.base_url() + ": ")) << r.error();
}

// Both addresses are refused by address normalization, before any request reaches the server.
TEST_F(ProbeTest, PlainHttpAndEmptyAddressesAreRefused) {
  EXPECT_EQ(probe("http://" + server.base_url().substr(8)).error(), "Alleen https:// is toegestaan voor een Kavelo Server.");
  EXPECT_EQ(probe(" ").error(), "Geen geldig adres.");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kavelo
