// Inside platform/http only: the Asio side of a TlsConfig, and the per-connection slot for the reason a
// certificate check refused.
#pragma once
#include <boost/asio/ssl/context.hpp>

#include <string>

#include "platform/http/tls.hpp"
#include "platform/runtime.hpp"

namespace kavelo::http {

struct TlsConfig::Impl {
  explicit Impl(SSL_CTX* ctx) : context(ctx) {}
  mutable asio::ssl::context context;
  bool check_host_name = false;
  std::shared_ptr<const void> keep;
};

// Points the connection's refusal slot at `reason` for report_verify_failure.
void attach_verify_failure_slot(SSL* ssl, std::string* reason);

}  // namespace kavelo::http
