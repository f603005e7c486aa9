/*
 * Keeps a team proxy pointed at a server that answers. failover_watcher wakes every watch_period
 * until stopped and probes the primary's health. After every third missed probe it asks the local
 * engine whether the primary moved, then passes the outcome to next_failover and stores the result
 * in the shared failover state. In rounds 1, 7, 13 and so on, while the primary is in use and
 * answered, it refreshes the backup that the primary names. Primary, backup and failover state are
 * read and replaced in ProxyShared, whose stop ends each wait. The parsing helpers for discovery
 * and status answers make no requests of their own.
 */
#include "src/team/failover.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "src/base/engine_owner.hpp"
#include "src/team/client_header.hpp"
#include "src/base/pin.hpp"

namespace kavelo {
namespace {

std::string without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Looks for the primary at a new address through the local engine; on success stores the move and
// answers true.
Task<bool> rediscover(ProxyShared& shared, const Upstream& primary) {
  // Where a server went is taken only from this user's engine (the engine's client speaks to nobody else): the
  // answer decides where the member key goes.
  const http::Client client = engine_client(shared.timings.discover_timeout);
  // Named before the co_await: g++ 12 destroys a temporary of a co_await expression too early.
  http::Request request = http::Request::get(without_trailing_slashes(shared.engine_base_url) + "/api/network/discover");
  // Any failure leaves the primary unchanged and answers false: no answer, no JSON, no moved node,
  // or a new address that fails the health probe.
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return false;
  auto body = answer->json();
  if (!body) co_return false;
  auto moved_to = moved_address(*body, primary);
  if (!moved_to) co_return false;
  Upstream moved = primary;
  moved.url = *moved_to;
  // A stop during the probe also drops the move, so nothing is stored once stopping has begun.
  if (!co_await probe_upstream(moved, shared.timings.probe_timeout) || shared.stop.stopped()) co_return false;
  klog("team: {} moved to {}", primary.name, moved.url);
  // on_moved hears of the new URL before the primary is replaced.
  if (shared.on_moved) shared.on_moved(moved.url);
  shared.primary.set(std::make_shared<const Upstream>(std::move(moved)));
  co_return true;
}

// Records the backup that the primary names now, or forgets it. A refused backup is forgotten too, and
// logged when it differs from the one refused last (`last_refused`, kept by the watcher).
Task<void> refresh_backup(ProxyShared& shared, std::optional<Upstream>& last_refused) {
  // The primary's status is asked for with the client header, plus a bearer token when a key is
  // set. Any failure leaves `backup` empty, which forgets the recorded backup.
  const Upstream primary = read_upstream(shared);
  std::optional<Upstream> backup;
  if (auto client = pinned_client(primary.cert_fp, shared.timings.status_timeout)) {
    auto request = with_client_header(http::Request::get(primary.url + "/api/hub/status"),
                                      client_header_value(primary.device_id));
    if (primary.key) request.header("Authorization", "Bearer " + *primary.key);
    if (auto answer = co_await client->send(std::move(request)))
      if (auto body = answer->json()) backup = backup_from_status(*body, primary);
  }
  // Once stopped, nothing is recorded, not even the forgetting.
  if (shared.stop.stopped()) co_return;
  if (backup) {
    const auto recorded = shared.recorded_fingerprints ? shared.recorded_fingerprints() : std::vector<std::string>{};
    if (auto why = backup_refusal(*backup, primary, recorded)) {
      // The whole Upstream is compared, so the same backup refused again in a later refresh is not
      // logged a second time.
      if (last_refused != backup) klog("team: not using {} as the backup of {}: {}", backup->url, primary.name, *why);
      last_refused = std::move(backup);
      backup.reset();
    }
  }
  shared.backup.set(std::move(backup));
}

}  // namespace

// Any colon counts: "fe80::1" and "[::1]" both answer true.
bool is_ipv6_host(std::string_view host) { return host.find(':') != std::string_view::npos; }

Task<bool> probe_upstream(Upstream upstream, std::chrono::milliseconds timeout) {
  auto client = pinned_client(upstream.cert_fp, timeout);
  if (!client) co_return false;
  http::Request request = http::Request::get(upstream.url + "/api/health");
  auto answer = co_await client->send(std::move(request));
  // Any HTTP answer below 500, even 401 or 404, counts as alive. Only no answer or a server error
  // fails.
  co_return answer && answer->status < 500;
}

// Answers the first node whose normalised hub fingerprint matches the primary's and that has a
// non-empty host and a valid port, with an https address that differs from the current URL. A
// primary fingerprint that does not normalise finds nothing.
std::optional<std::string> moved_address(const nlohmann::json& discovery, const Upstream& primary) {
  const auto fingerprint = normalize_fingerprint(primary.cert_fp);
  if (!fingerprint || !discovery.is_object()) return std::nullopt;
  auto nodes = discovery.find("nodes");
  if (nodes == discovery.end() || !nodes->is_array()) return std::nullopt;
  const std::string current = without_trailing_slashes(primary.url);
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto hub = node.find("hub");
    if (hub == node.end() || !hub->is_object()) continue;
    auto fp = hub->find("cert_fp");
    if (fp == hub->end() || !fp->is_string() || normalize_fingerprint(fp->get<std::string>()) != fingerprint) continue;
    auto host = node.find("host");
    if (host == node.end() || !host->is_string() || host->get<std::string>().empty()) continue;
    auto port = hub->find("port");
    // Only a whole number in the port range: a negative, fractional or out-of-range port is no address.
    if (port == hub->end() || !port->is_number_integer()) continue;
    // An unsigned port is capped at 65536 before the cast so that a huge value cannot wrap into
    // range. 70000 becomes 65536 and is skipped; 8443 stays.
    const std::int64_t port_number = port->is_number_unsigned()
                                         ? static_cast<std::int64_t>(std::min<std::uint64_t>(port->get<std::uint64_t>(), 65536))
                                         : port->get<std::int64_t>();
    if (port_number < 1 || port_number > 65535) continue;
    std::string host_text = host->get<std::string>();
    if (is_ipv6_host(host_text) && !host_text.starts_with('[')) host_text = "[" + host_text + "]";
    std::string address = "https://" + host_text + ":" + std::to_string(port_number);
    // Both sides are compared without trailing slashes, so the primary's own address written with
    // a "/" is still no move.
    if (without_trailing_slashes(address) == current) continue;
    return address;
  }
  return std::nullopt;
}

std::optional<Upstream> backup_from_status(const nlohmann::json& status, const Upstream& primary) {
  // An empty status or backup object means no backup. name, url and cert_fp must all be strings,
  // and the url and fingerprint must normalise. The backup takes over the primary's key and device
  // id.
  if (!status.is_object() || status.empty()) return std::nullopt;
  auto backup = status.find("backup");
  if (backup == status.end() || !backup->is_object() || backup->empty()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = backup->find(key);
    if (it == backup->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto name = text("name");
  const auto url = text("url");
  const auto fp = text("cert_fp");
  if (!name || !url || !fp) return std::nullopt;
  auto normal_url = normalize_server_url(*url);
  auto normal_fp = normalize_fingerprint(*fp);
  if (!normal_url || !normal_fp) return std::nullopt;
  return Upstream{*name, *normal_url, *normal_fp, primary.key, primary.device_id};
}

std::optional<std::string> backup_refusal(const Upstream& backup, const Upstream& primary,
                                          const std::vector<std::string>& recorded_fingerprints) {
  auto host_of = [](const std::string& url) -> std::optional<std::string> {
    auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    return std::string(parsed->host());
  };
  const auto backup_host = host_of(backup.url);
  // A backup whose address cannot be parsed is refused outright.
  if (!backup_host) return "its address cannot be read";
  const auto primary_host = host_of(primary.url);
  // A backup on this computer is refused unless the primary is on it too. A primary whose host
  // cannot be parsed counts as elsewhere.
  if (names_this_computer(*backup_host) && !(primary_host && names_this_computer(*primary_host)))
    return "it is on this computer";
  const auto backup_fp = normalize_fingerprint(backup.cert_fp);
  const auto primary_fp = normalize_fingerprint(primary.cert_fp);
  for (const auto& recorded : recorded_fingerprints) {
    const auto fp = normalize_fingerprint(recorded);
    // Refused when the backup's fingerprint matches one recorded for another server. Matching the
    // primary's own fingerprint is allowed, and recorded entries that do not normalise are
    // skipped.
    if (fp && fp == backup_fp && fp != primary_fp) return "its certificate is that of another recorded server";
  }
  return std::nullopt;
}

// An answer from the primary resets to the primary with no failures. On the backup, the state
// holds until the primary answers. Otherwise failures count up: {false,2} with a miss and a known
// backup gives {true,3}; without a backup it gives {false,3}, and the switch comes at a later miss
// once a backup is known.
FailoverState next_failover(FailoverState before, bool primary_answered, bool backup_known) {
  if (primary_answered) return {false, 0};
  if (before.on_backup) return before;
  const std::uint32_t failures = before.failures + 1;
  return {failures >= 3 && backup_known, failures};
}

Task<void> failover_watcher(std::shared_ptr<ProxyShared> shared) {
  std::uint32_t round = 0;
  std::uint32_t missed_probes = 0;
  std::optional<Upstream> last_refused;  // the backup refused last, logged once
  for (;;) {
    // sleep answers false once stopped, which ends the watcher.
    if (!co_await shared->stop.sleep(shared->watch_period)) co_return;
    ++round;
    const FailoverState before = shared->failover.get();
    // before and backup_known are taken at the start of the round, before any probing.
    const bool backup_known = shared->backup.get().has_value();
    const Upstream primary = read_upstream(*shared);

    bool answered = co_await probe_upstream(primary, shared->timings.probe_timeout);
    if (shared->stop.stopped()) co_return;
    if (answered) {
      missed_probes = 0;
    } else if (++missed_probes % 3 == 0) {
      answered = co_await rediscover(*shared, primary);
      if (shared->stop.stopped()) co_return;
      if (answered) missed_probes = 0;
    }

    const FailoverState next = next_failover(before, answered, backup_known);
    // The log line is written only when the state changes between primary and backup.
    shared->failover.with([&](FailoverState& now) {
      if (now.on_backup != next.on_backup)
        klog("team: {} the {} server", next.on_backup ? "failing over to" : "returning to",
             next.on_backup ? "backup" : "primary");
      now = next;
    });
    // Rounds 1, 7, 13 and so on refresh the backup, and only when the primary was in use and
    // answered this round.
    if (round % 6 == 1 && !before.on_backup && answered) co_await refresh_backup(*shared, last_refused);
  }
}

}  // namespace kavelo
