/*
 * Checks a team server before a join. The address is normalised, and GET /api/auth/mode is sent
 * over TLS through a PinVerifier whose capture slot records the certificate the server presents.
 * The answer must be a JSON object whose auth_mode is "hub". On success the fingerprint and the
 * normalised address are returned.
 */
#include "src/team/probe.hpp"

#include <memory>

#include "platform/http/client.hpp"
#include "src/team/join.hpp"
#include "src/base/pin.hpp"

namespace kavelo {

Task<std::expected<nlohmann::json, std::string>> hub_probe_task(AppHandle app, std::string url) {
  auto address = normalize_server_url(url);
  if (!address) co_return std::unexpected(address.error());
  auto slot = std::make_shared<CaptureSlot>();
  auto tls = pinned_tls_config(PinVerifier{"", CryptoProvider::make_default(), slot});
  if (!tls) co_return std::unexpected(tls.error());
  const http::Client client = team_client(std::move(*tls), join_timings(app).probe_timeout);
  http::Request request = http::Request::get(*address + "/api/auth/mode");
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(no_connection_text(*address, response.error()));
  // An answer that is not JSON becomes null and fails the object check below.
  const nlohmann::json body = response->json().value_or(nullptr);
  auto fp = slot->get();
  // This is checked before the mode, so a missing certificate is reported even when the answer is
  // also wrong.
  if (!fp) co_return std::unexpected(std::string("De server toonde geen certificaat."));
  if (!body.is_object() || !body.contains("auth_mode") || body.at("auth_mode") != "hub")
    co_return std::unexpected(std::string("Dit is geen Kavelo Server (of hij draait niet in servermodus)."));
  co_return nlohmann::json{{"fp", *fp}, {"url", *address}};
}

}  // namespace kavelo
