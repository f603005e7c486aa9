// Lending this computer's models to the team server it is a member of: whether there is such a server at
// all (`active_share_target`), what the lending stands at (`compute_status`), and switching it on or off
// (`compute_share`), which talks to the local engine's compute network node and to the server in a fixed
// order and stops at the first step that fails.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/runtime.hpp"
#include "src/base/ask.hpp"
#include "src/base/server_entry.hpp"

namespace kavelo {

inline constexpr std::string_view kNothingToShareText =
    "Deze computer is zelf de server of is geen client van een server: er is niets om te delen.";
inline constexpr std::string_view kServerGoneText = "De server is niet meer ingesteld.";
inline constexpr std::string_view kNoKeyText = "Er is geen sleutel voor deze server.";

// The active server when it is another party's, with this app's member key there.
struct ShareTarget {
  ServerEntry entry;
  std::string key;
};
std::expected<ShareTarget, std::string> active_share_target(const AppHandle& app);

// {"available": false}, or {accepts, available, models, offered, server, sharing}. Changes nothing.
Task<std::expected<nlohmann::json, std::string>> compute_status(AppHandle app);

inline constexpr std::string_view kShareNotConfirmedText = "Niet uitgeleend: niet bevestigd.";
// Lending offers this computer's engine to the server: never while its address is held by a program that is
// not known to be this user's.
inline constexpr std::string_view kEngineNotThisUsersLendText =
    "Het adres van de engine is in gebruik bij een programma dat niet van jou is; er is niets uitgeleend.";

// Switches lending on ({models, offered: true, sharing: true}) or off ({offered: false, sharing: false}).
// With `ask_first`, lending goes on only after the person confirmed it in the program's own dialog, asked
// for that page (src/base/ask.hpp), which names the server; no answer counts as a no.
Task<std::expected<nlohmann::json, std::string>> compute_share(AppHandle app, bool on,
                                                               std::optional<AskedBy> ask_first);

// The dialog that asks the person (src/base/ask.hpp).
MessageDialog confirm_share_dialog(const ServerEntry& server);

}  // namespace kavelo
