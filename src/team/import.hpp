// Copying the work held by this computer's engine (projects, chats, agents) to a team server: once into
// this computer's own server by the upkeep pass, and on request into another party's server. Records go as
// the engine gave them: projects in one upload, chats in bounded batches, agents one by one.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime.hpp"
#include "src/base/ask.hpp"
#include "src/base/config_fwd.hpp"

namespace kavelo {

inline constexpr std::string_view kNoColleagueServerText = "Er is geen server van een collega ingesteld.";
inline constexpr std::string_view kUnknownServerText = "Die server is niet bekend.";
inline constexpr std::string_view kCopyRunningText = "Er wordt al gekopieerd naar een server; probeer het straks opnieuw.";
inline constexpr std::string_view kCopyNotConfirmedText = "Niet gekopieerd: niet bevestigd.";
inline constexpr std::string_view kEngineNotThisUsersText =
    "Het adres van de engine is in gebruik bij een programma dat niet van jou is; er is niets gekopieerd.";

// A chat batch holds at most this many chats, and is closed once its JSON passes this many bytes.
inline constexpr std::size_t kChatBatchCount = 40;
inline constexpr std::size_t kChatBatchBytes = 6'000'000;

struct ImportOutcome {
  std::size_t chats = 0;     // chats in batches the server took
  std::size_t projects = 0;  // projects read from the engine, whether or not the server took them
  bool ok = false;           // false when the engine could not be read, a client could not be made or an upload failed
  bool busy = false;         // refused because another copy was running
};

// One copy at a time per application: a second one is refused (`busy`) while the first runs. Nothing is read
// unless the program at the engine's address is this user's (src/base/engine_owner.hpp): another user's
// program there would pass its own records on as this computer's, or learn where they go.
Task<ImportOutcome> import_local_data(AppHandle app, ServerEntry entry, std::string key);

// A list from the engine: a bare array, or the array under `conversations` (else `agents`) of an object;
// empty when the answer holds none. Nothing when the request failed or the answer is not JSON.
Task<std::optional<std::vector<nlohmann::json>>> read_local_list(http::Client client, std::string url);

// The page commands. `team_import_local`: {ok, chats, projects}; with `ask_first`, only after the person
// confirmed in the program's own dialog, which names the server and how many chats and projects go there
// (no answer is a no). `team_import_preview`: {available: false} or {available, server, chats, projects, done}.
Task<std::expected<nlohmann::ordered_json, std::string>> team_import_local(AppHandle app,
                                                                           std::optional<AskedBy> ask_first);
Task<std::expected<nlohmann::ordered_json, std::string>> team_import_preview(AppHandle app);

// The dialog that asks the person (src/base/ask.hpp).
MessageDialog confirm_copy_dialog(const ServerEntry& server, std::size_t chats, std::size_t projects);

}  // namespace kavelo
