// The waits of team mode (the local proxy and its failover watcher, the team bridge, the own server's upkeep,
// the copy of local data), in one record so that tests run them in milliseconds. The defaults are the product's.
#pragma once
#include <chrono>

namespace kavelo {

struct TeamTimings {
  // From the end of one failover round to the start of the next (and from the proxy's start to round 1).
  std::chrono::milliseconds watch_period{10'000};
  // Total time-outs of the watcher's requests: the health probe, the local engine's network discovery and
  // the primary's status (which names its backup).
  std::chrono::milliseconds probe_timeout{4'000};
  std::chrono::milliseconds discover_timeout{15'000};
  std::chrono::milliseconds status_timeout{6'000};
  // After a failed accept (for example when the process is out of file descriptors), the first pause
  // before the next one; it doubles per failure in a row up to the longest.
  std::chrono::milliseconds accept_backoff{10};
  std::chrono::milliseconds accept_backoff_max{1'000};

  // The team bridge: the rest after a cycle with nothing to do and after a failed one, the bound of the
  // long poll, and of one tool run by the local engine.
  std::chrono::milliseconds bridge_idle_pause{15'000};
  std::chrono::milliseconds bridge_failure_pause{10'000};
  std::chrono::milliseconds bridge_poll_timeout{40'000};
  std::chrono::milliseconds bridge_execute_timeout{120'000};

  // The own server's upkeep: the wait after the server was restarted, and the pause after each failed
  // attempt of the health wait, the join and the display name, with how many attempts each gets.
  std::chrono::milliseconds upkeep_restart_pause{8'000};
  std::chrono::milliseconds health_retry_pause{2'000};
  int health_attempts = 45;
  std::chrono::milliseconds join_retry_pause{5'000};
  int join_attempts = 24;
  std::chrono::milliseconds name_retry_pause{10'000};
  int name_attempts = 4;

  // Copying local data to a server: the pause before sending a refused batch of records again.
  std::chrono::milliseconds import_retry_pause{10'000};

  // The local proxy's bounds: how long a connection may take to send the head of its next request before
  // it is closed (an idle kept-alive connection included), which is also how long a page may take to send the
  // next piece of an upload and the server to take some of it, and how many connections it serves at once.
  // Each connection carries one request at a time, so the second also bounds the requests under way;
  // connections beyond it wait, unaccepted, until one ends.
  std::chrono::milliseconds proxy_header_timeout{60'000};
  int proxy_max_connections = 128;
  // How long the proxy's connection to the server may take to be made (its name's lookup and the TLS handshake
  // included): past it, the page gets the waiting page or the answer of a server that cannot be reached.
  std::chrono::milliseconds proxy_connect_timeout{30'000};
};

}  // namespace kavelo
