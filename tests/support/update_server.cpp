/*
 * Serves updates over HTTPS. The constructor creates a test authority, a server whose certificate
 * that authority issues, and a TLS configuration that trusts only that authority. offer() then
 * routes the manifest, with the archive's URL and its base64-encoded signature, and routes the
 * archive itself.
 */
#include "support/update_server.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace kavelo::testing {

// ca_ is declared before server_, so it already exists when the server's certificate names it as
// issuer.
UpdateServer::UpdateServer()
    : ca_(make_certificate(
          CertificateSpec{.common_name = "kavelo update test authority", .dns_names = {}, .ip_addresses = {},
                          .is_authority = true})),
      server_(std::make_unique<HttpsServer>(make_certificate(CertificateSpec{.issuer = &ca_}))) {
  auto tls = http::TlsConfig::with_roots(ca_.cert_pem());
  if (!tls) throw std::runtime_error(tls.error());
  tls_ = *tls;
}

// For example, "2.2.0" and "linux-x86_64" give "kavelo 2.2.0 linux-x86_64".
std::string release_comment(std::string_view version, std::string_view target) {
  return "kavelo " + std::string(version) + " " + std::string(target);
}

std::string UpdateServer::sign(std::string_view data, bool prehashed, std::string_view version,
                               std::string_view target) const {
  return key_.sign(data, prehashed, release_comment(version, target));
}

std::string UpdateServer::endpoint() const { return server_->url("/desktop/latest.json"); }
std::string UpdateServer::archive_url() const { return server_->url("/download/update.tar.gz"); }

void UpdateServer::offer(const Offer& offer) {
  // A given signature text is used as it is; otherwise the archive is signed prehashed, with the
  // trusted comment of the offered version and target.
  nlohmann::json entry{{"url", archive_url()},
                       {"signature", base64_encode(offer.signature ? *offer.signature : sign(offer.archive, true, offer.version, offer.target))}};
  // "length" appears in the entry only when the offer sets it.
  if (offer.length) entry["length"] = *offer.length;
  nlohmann::json manifest{{"version", offer.version},
                          {"notes", offer.notes ? nlohmann::json(*offer.notes) : nlohmann::json(nullptr)},
                          {"pub_date", "2026-12-01T10:00:00Z"},
                          {"platforms", {{offer.target, entry}}}};
  server_->route("GET", "/desktop/latest.json", Reply::json(200, manifest));
  Reply archive = offer.reply ? *offer.reply : Reply{};
  // The archive bytes are used only when the reply has no body, chunks or pieces, so a shaped
  // reply keeps its own content.
  if (archive.body.empty() && archive.chunks.empty() && archive.pieces.empty()) archive.body = offer.archive;
  server_->route("GET", "/download/update.tar.gz", archive);
}

}  // namespace kavelo::testing
