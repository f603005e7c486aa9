// The waits of team mode's local proxy and its failover watcher, in one record so that tests can run the
// watcher's rounds in milliseconds. The defaults are the product's.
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
};

}  // namespace kavelo
