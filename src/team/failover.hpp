// The failover watcher of a running local proxy: in rounds it probes the primary server's health, sends
// requests to the backup after three failed rounds and back once the primary answers, asks the local
// engine where a primary that keeps failing has moved to, and learns the backup from the primary.
// It writes only the proxy's `primary` url, `backup` and `failover`; requests follow those fields.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "src/team/proxy.hpp"

namespace kavelo {

// Runs until its proxy stops; after the stop it sends no request, writes no log line and calls no
// `on_moved`. Started once per proxy by the proxy's accept task.
Task<void> failover_watcher(std::shared_ptr<ProxyShared> shared);

// True when the server answers GET "/api/health" (pinned, within `timeout`) with a status below 500.
Task<bool> probe_upstream(Upstream upstream, std::chrono::milliseconds timeout);

bool is_ipv6_host(std::string_view host);

// From the local engine's discovery answer: "https://host:port" of the first node whose server has the
// primary's certificate, a usable host and port, and an address other than the primary's; else nothing.
std::optional<std::string> moved_address(const nlohmann::json& discovery, const Upstream& primary);

// From the primary's status answer: the backup it names (reached with the primary's key and device id),
// or nothing when the answer names none that can be used.
std::optional<Upstream> backup_from_status(const nlohmann::json& status, const Upstream& primary);

// Why a backup that the primary names must not be used, or nothing when it may. The backup is reached with
// the primary's key, and the primary's page keeps its origin: a backup on this computer (a loopback address,
// unless the primary is on one too) or one whose certificate is another recorded server's (this computer's own
// server among them) would hand that page the other server's answers. `recorded_fingerprints` are those of
// the servers in the configuration; the primary's own fingerprint among them does not count.
std::optional<std::string> backup_refusal(const Upstream& backup, const Upstream& primary,
                                          const std::vector<std::string>& recorded_fingerprints);

// The routing after a round, from the routing at its start.
FailoverState next_failover(FailoverState before, bool primary_answered, bool backup_known);

}  // namespace kavelo
