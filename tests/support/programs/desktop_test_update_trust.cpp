// The desktop program as it ships, except that it trusts a local update service: the manifest's address, the
// authority behind its certificate and the minisign public key come from the environment, so the end-to-end
// update test can offer an archive signed with a key made for the test. The shipped program reads none of
// these; its update service and key are settings of the build.
//
// Environment: KAVELO_TEST_UPDATE_ENDPOINT (https), KAVELO_TEST_UPDATE_CA (a PEM file),
// KAVELO_TEST_UPDATE_PUBKEY (Base64 of the minisign public-key file).
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/files.hpp"
#include "platform/http/tls.hpp"
#include "src/shell/lib.hpp"
#include "src/shell/updates.hpp"

int main() {
  using namespace kavelo;
  const char* endpoint = std::getenv("KAVELO_TEST_UPDATE_ENDPOINT");
  const char* ca = std::getenv("KAVELO_TEST_UPDATE_CA");
  const char* pubkey = std::getenv("KAVELO_TEST_UPDATE_PUBKEY");
  if (!endpoint || !ca || !pubkey) {
    std::fputs("KAVELO_TEST_UPDATE_ENDPOINT, KAVELO_TEST_UPDATE_CA and KAVELO_TEST_UPDATE_PUBKEY must be set\n", stderr);
    return 64;
  }
  auto pem = read_file_bytes(ca, kSettingsFileBytes);
  if (!pem) return 65;
  auto tls = http::TlsConfig::with_roots(*pem);
  if (!tls) {
    std::fprintf(stderr, "%s: %s\n", ca, tls.error().c_str());
    return 65;
  }
  auto environment = std::make_shared<UpdaterEnvironment>();
  environment->settings = {.endpoints = {endpoint}, .pubkey = pubkey};
  environment->tls = *tls;
  webview::Builder builder = app_builder();
  builder.step("test update service", [environment](const AppHandle& app) { app.states().manage(environment); });
  run(std::move(builder));
}
