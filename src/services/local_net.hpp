// The narrow bridge from the pages of window `main` to this computer's own engine: only paths under
// "/api/network/" and four methods; on somebody else's team server only reading and four named actions,
// and a pairing is confirmed by the person in a native dialog first.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/runtime.hpp"
#include "src/base/ask.hpp"
#include "src/services/engine.hpp"

namespace kavelo {

// The waits of this module. Tests shorten them with ScopedLocalNetTimings.
struct LocalNetTimings {
  std::chrono::milliseconds forward_timeout{60000};  // one forwarded request, whole
  std::chrono::milliseconds pair_status_timeout{25000};
  std::chrono::milliseconds pending_timeout{2000};  // each of the three pending-count requests
};
LocalNetTimings local_net_timings();
void set_local_net_timings(const LocalNetTimings& timings);

using ScopedLocalNetTimings = ScopedTimings<LocalNetTimings, local_net_timings, set_local_net_timings>;

// {"body": {"detail": message}, "status": 403}.
nlohmann::json local_net_refusal(std::string_view message);

// What becomes of a call, decided from the upper-cased method, the path and this computer's role (own: no
// active team server, or this computer's own): forwarded, forwarded after the person confirmed a pairing,
// or refused with the refusal as the error.
enum class LocalNetRoute { Forward, ConfirmFirst };
std::expected<LocalNetRoute, nlohmann::json> route_local_net(std::string_view method, std::string_view path,
                                                             bool own);

// The dialog that confirms a pairing (buttons "Koppelen" / "Annuleren"); only "Koppelen" pairs.
MessageDialog confirm_pairing_dialog(const std::string& peer_name, const std::string& code);

// Body of the command `local_net`: always a LocalNetReply {"body": ..., "status": n}; refusals, an
// unreachable engine and the engine's own errors are answered inside it, never as a command error.
// A JSON null `body` counts as no body. The role is this computer's own only when the active server allows
// it and `caller_may_be_own` (the calling page is one of this computer's); otherwise somebody else's. A pairing
// is confirmed in a question asked for `asker` (src/base/ask.hpp).
Task<nlohmann::json> local_net(AppHandle app, std::string method, std::string path,
                               std::optional<nlohmann::json> body, bool caller_may_be_own = true, AskedBy asker = {});

// Body of the command `local_pending_count`: pairing requests, hub offers and hub requests waiting on this
// computer's engine. Never fails; every source that cannot be read counts 0.
Task<std::uint32_t> local_pending_count(AppHandle app);

}  // namespace kavelo
