/*
 * Joins a team server by signing in through the server's identity provider: reads the server's
 * sign-in configuration over the certificate-pinned client, opens the browser at an authorization
 * address carrying a PKCE challenge, state and nonce, waits on a loopback listener for the code,
 * and redeems the code at the server for a grant that complete_join records. Every step before
 * complete_join returns its first failure as a Dutch text for the page.
 */
#include "src/team/sign_in.hpp"

#include <fmt/format.h>

#include "platform/http/client.hpp"
#include "src/base/local.hpp"
#include "src/team/identity.hpp"
#include "src/team/join.hpp"
#include "src/team/oidc_listener.hpp"
#include "src/base/pin.hpp"
#include "src/team/pkce.hpp"

namespace kavelo {

namespace {

constexpr std::string_view kNotSetUpText = "Deze server is niet ingesteld om in te loggen met Tamrel.";

// Only 401, 404, 429, 502 and 503 map on status alone; 403 and 409 need their matching error type,
// else they fall through to the generic text. For example, 409 with "conflict" gives "De server
// weigerde de aanmelding (409)."
std::string login_refusal_text(int status, const std::string& error_type) {
  switch (status) {
    case 401: return "Inloggen bij Tamrel is niet gelukt. Probeer het opnieuw.";
    case 403:
      if (error_type == "not_a_member")
        return "Je Tamrel-account hoort niet bij deze server. Vraag je beheerder je toe te voegen in Tamrel.";
      break;
    case 404: return std::string(kNotSetUpText);
    case 409:
      if (error_type == "seat_limit") return std::string(kServerFullText);
      break;
    case 429: return std::string(kTooManyAttemptsText);
    case 502:
    case 503: return "Tamrel is nu niet bereikbaar. Probeer het straks opnieuw.";
    default: break;
  }
  return fmt::format("De server weigerde de aanmelding ({}).", status);
}

// The opener's error may quote the address it was given; that address carries the sign-in's state and
// nonce, which never go into a text the page or a log sees.
std::string without_secrets(std::string text, const std::string& authorize, const std::string& endpoint) {
  // The search resumes just past the inserted endpoint, so the replacement text is never searched
  // again.
  for (auto at = text.find(authorize); at != std::string::npos; at = text.find(authorize, at + endpoint.size()))
    text.replace(at, authorize.size(), endpoint);
  return text;
}

}  // namespace

Task<std::expected<nlohmann::json, std::string>> tamrel_sign_in(AppHandle app, std::string url, std::string fp) {
  using Result = std::expected<nlohmann::json, std::string>;
  auto fail = [](std::string text) { return Result(std::unexpected(std::move(text))); };
  const JoinTimings timings = join_timings(app);

  auto address = normalize_server_url(url);
  if (!address) co_return fail(address.error());
  auto cert_fp = normalize_fingerprint(fp);
  if (!cert_fp) co_return fail(std::string(kInvalidFingerprintText));
  // One client carries both requests, so the configuration and the login go under the same pin and
  // timeout.
  auto client = pinned_client(*cert_fp, timings.sign_in_timeout);
  if (!client) co_return fail(client.error());

  http::Request config_request = http::Request::get(*address + "/api/hub/oidc/config");
  auto config_answer = co_await client->send(std::move(config_request));
  if (!config_answer) co_return fail(no_connection_text(*address, config_answer.error()));
  const nlohmann::json config = config_answer->json().value_or(nullptr);
  // "enabled" must be the JSON value true; a string "true" or the number 1 counts as not set up,
  // and so does any "error" field.
  if (!config.is_object() || config.value("enabled", nlohmann::json()) != true || config.contains("error"))
    co_return fail(std::string(kNotSetUpText));
  if (!config.contains("authorization_endpoint") || !config["authorization_endpoint"].is_string())
    co_return fail("De server gaf geen inlogadres.");
  if (!config.contains("client_id") || !config["client_id"].is_string()) co_return fail("De server gaf geen client-id.");
  const std::string endpoint = config["authorization_endpoint"];
  const std::string client_id = config["client_id"];
  // The endpoint is checked before it is opened in the person's browser.
  if (!is_allowed_external_url(endpoint)) co_return fail("Het inlogadres van deze server wordt niet vertrouwd.");

  auto verifier = random_token(48);
  auto state = random_token(18);
  auto nonce = random_token(18);
  // If any of the three tokens cannot be made, the sign-in stops before anything is opened.
  if (!verifier || !state || !nonce) co_return fail(std::string(kNoRandomText));

  // The listener opens first because the redirect address needs its port.
  auto listener = CallbackListener::open(app.runtime().executor());
  if (!listener) co_return fail(listener.error());
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/oidc/callback", (*listener)->port());
  auto authorize = authorize_url(endpoint, client_id, redirect_uri, pkce_challenge(*verifier), *state, *nonce);
  if (!authorize) co_return fail(authorize.error());
  auto opened = open_external_url(app, *authorize);
  if (!opened) co_return fail(without_secrets(opened.error(), *authorize, endpoint));

  const auto deadline = std::chrono::steady_clock::now() + timings.sign_in_wait;
  std::string expected_state = *state;
  auto code = co_await (*listener)->wait(std::move(expected_state), deadline, timings.callback_hold);
  // The listener is dropped right after the wait, on success or failure, so the loopback port is
  // not held through the login request.
  listener->reset();
  if (!code) co_return fail(code.error());

  // The verifier lets the server check the PKCE challenge sent earlier. Under OAuth the
  // redirect_uri must equal the one in the authorization request.
  const nlohmann::json login = {{"code", *code},
                                {"code_verifier", *verifier},
                                {"device_name", computer_name()},
                                {"nonce", *nonce},
                                {"platform", "macos"},
                                {"redirect_uri", redirect_uri}};
  http::Request login_request = http::Request::json("POST", *address + "/api/hub/oidc/login", login);
  auto login_answer = co_await client->send(std::move(login_request));
  if (!login_answer) co_return fail(no_connection_text(*address, login_answer.error()));
  const nlohmann::json body = login_answer->json().value_or(nullptr);
  // error_type_of gets the null body when the answer was not JSON.
  if (!login_answer->ok()) co_return fail(login_refusal_text(login_answer->status, error_type_of(body)));
  auto grant = grant_from_answer(body, *address, *cert_fp);
  if (!grant) co_return fail(grant.error());
  co_return complete_join(app, *grant);
}

}  // namespace kavelo
