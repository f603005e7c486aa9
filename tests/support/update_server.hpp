// A local update service over HTTPS for update tests: a test authority that the client is told to trust, a
// minisign key pair, the manifest at "/desktop/latest.json" and the archive it points to.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/tls.hpp"
#include "support/certs.hpp"
#include "support/https_server.hpp"
#include "support/minisign_keys.hpp"

namespace kavelo::testing {

// The trusted comment a release is signed with: "kavelo <version> <platform>".
std::string release_comment(std::string_view version, std::string_view target = "linux-x86_64");

class UpdateServer {
 public:
  UpdateServer();

  // Serves a manifest for `target` that offers `version` with this archive, signed by the server's key
  // (prehashed, as that release: release_comment) unless a signature file is given. The archive goes out in
  // one piece unless `reply` is given.
  struct Offer {
    std::string version = "2.2.0";
    std::optional<std::string> notes = "Faster start";
    std::string archive;
    std::optional<std::string> signature;  // the .minisig text; default: signed by key() as this release
    std::optional<std::uint64_t> length;
    std::optional<Reply> reply;            // how the archive is served (its body is filled in when empty)
    std::string target = "linux-x86_64";
  };
  void offer(const Offer& offer);

  // A signature by key() of `data` as the release it names: the default offer's unless others are given.
  std::string sign(std::string_view data, bool prehashed = true, std::string_view version = "2.2.0",
                   std::string_view target = "linux-x86_64") const;

  std::string endpoint() const;  // https://127.0.0.1:PORT/desktop/latest.json
  std::string archive_url() const;
  const MinisignKeyPair& key() const { return key_; }
  std::shared_ptr<const http::TlsConfig> tls() const { return tls_; }
  std::string ca_pem() const { return ca_.cert_pem(); }
  HttpsServer& server() { return *server_; }

 private:
  TestCertificate ca_;
  std::unique_ptr<HttpsServer> server_;
  MinisignKeyPair key_;
  std::shared_ptr<const http::TlsConfig> tls_;
};

}  // namespace kavelo::testing
