// Joining a team server by code: the server redeems an invitation or claim code for a member key
// (`redeem_code`), and this computer records the membership (`complete_join`): the key in "hub-keys.json",
// the server in `AppConfig` as the active one, and the local proxy started for it. The sign-in join and the
// own-server upkeep end the same way.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/runtime.hpp"
#include "src/base/config_fwd.hpp"
#include "src/base/server_entry.hpp"

namespace kavelo {

inline constexpr std::string_view kNoKeySentText = "De server stuurde geen sleutel.";
inline constexpr std::string_view kTooManyAttemptsText = "Te veel pogingen. Wacht even.";
inline constexpr std::string_view kServerFullText = "Deze server zit vol: er zijn geen plekken meer.";
// A recorded server's id is its certificate's first 12 hex digits; another certificate with the same ones is
// not recorded in its place.
inline constexpr std::string_view kFingerprintTakenText =
    "Een andere bekende server heeft een certificaat dat met dezelfde tekens begint; deze server is niet toegevoegd.";

// What a redemption (or a sign-in) gives this computer.
struct JoinGrant {
  std::string key;
  std::string server_name;
  std::string role;
  std::string url;      // normalised: "https://" and host[:port]
  std::string cert_fp;  // normalised: 64 lower-case hexadecimal digits
  std::optional<std::string> device_id;

  bool operator==(const JoinGrant&) const = default;
};

// A server's join answer read as a grant: `key` must be a text; `server_name` defaults to "Kavelo Server",
// `role` to "member"; members of another type count as absent. The name and role are kept as this computer
// shows them (`shown_server_text`). Refused: no key (kNoKeySentText), a key or device id past its bound.
std::expected<JoinGrant, std::string> grant_from_answer(const nlohmann::json& body, std::string url,
                                                        std::string cert_fp);

// The text at "/error/type" of a refusal's body, or "".
std::string error_type_of(const nlohmann::json& body);
// "Geen verbinding met {address}: {client's error}".
std::string no_connection_text(std::string_view address, std::string_view error);

// The waits of joining. The product's unless a test registered shorter ones as an app state of this type.
struct JoinTimings {
  std::chrono::milliseconds probe_timeout{6'000};   // the probe's whole request
  std::chrono::milliseconds redeem_timeout{15'000};  // the redemption of a code
  std::chrono::milliseconds sign_in_timeout{20'000};  // each request of a sign-in
  std::chrono::milliseconds sign_in_wait{300'000};    // the wait for the browser, from opening it
  std::chrono::milliseconds callback_hold{5'000};     // the longest one browser connection is held
};
JoinTimings join_timings(const AppHandle& app);

// Redeems the code ("invite" or "claim") at the server over the client pinned to `fp`.
Task<std::expected<JoinGrant, std::string>> redeem_code(std::string url, std::string code, std::string fp,
                                                        std::string kind,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Stores the key under `id`, then saves the configuration as `change` leaves it. When that save fails the
// key goes back to what it was, so no half of a membership stays behind; the error is the failed save's.
std::expected<void, std::string> record_membership(const AppHandle& app, const std::string& id,
                                                   const std::string& key,
                                                   const std::function<void(AppConfig&)>& change);

// Records the grant (the server last in `servers`, active, its key stored) and restarts the local proxy.
// Answers `HubJoinResult`: {cert_fp, name, role, steps, url}.
std::expected<nlohmann::json, std::string> complete_join(const AppHandle& app, const JoinGrant& grant);

// The body of `hub_join`: redeem_code, then complete_join.
Task<std::expected<nlohmann::json, std::string>> hub_join_task(AppHandle app, std::string url, std::string code,
                                                               std::string fp, std::string kind);

}  // namespace kavelo
