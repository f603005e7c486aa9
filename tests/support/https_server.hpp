// The in-process test server over TLS, with a record of every handshake: what the client offered and what
// was agreed. The versions and application protocols the server accepts are chosen per server.
#pragma once
#include <openssl/tls1.h>

#include <optional>
#include <string>
#include <vector>

#include "support/certs.hpp"
#include "support/http_server.hpp"

namespace kavelo::testing {

struct HttpsOptions {
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  // The application protocols the server takes, best first. A client that offers none of them is refused
  // with the "no application protocol" alert; an empty list ignores what the client offers.
  std::vector<std::string> alpn = {"http/1.1"};
};

struct Handshake {
  std::string error;                         // empty when the handshake succeeded
  std::string version;                       // "TLSv1.3", "TLSv1.2"
  std::vector<std::string> offered_alpn;     // as the client listed them
  std::string chosen_alpn;                   // empty when none was agreed
  std::optional<std::string> server_name;    // the name the client sent, if any
};

class HttpsServer : public HttpServer {
 public:
  explicit HttpsServer(TestCertificate certificate, HttpsOptions options = {});
  ~HttpsServer();

  const TestCertificate& certificate() const;
  std::vector<Handshake> handshakes() const;

  struct Record;

 private:
  HttpsServer(TestCertificate certificate, std::shared_ptr<Record> record, const HttpsOptions& options);
  TestCertificate certificate_;
  std::shared_ptr<Record> record_;
};

}  // namespace kavelo::testing
