// A host name's addresses, as the system's resolver gives them, for a caller that may not wait long (the
// main thread asks, to judge who answers at a name).
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavelo {

// The TCP addresses `name` stands for, each with `port`; nothing when the name does not resolve, or not within
// `limit` of the start of its lookup. A name has one lookup at a time, on a thread of its own, which ends on its
// own when its caller stopped waiting; its answer serves every caller for a few seconds.
std::optional<std::vector<sockaddr_storage>> look_up_host(const std::string& name, std::uint16_t port,
                                                          std::chrono::milliseconds limit);

}  // namespace kavelo
