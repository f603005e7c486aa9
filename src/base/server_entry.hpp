// One team server as the configuration records it. A header of its own, so that a module that keeps an entry
// need not include the whole configuration (src/base/config.hpp).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

struct ServerEntry {
  std::string id;
  std::string name;
  std::string url;
  std::string cert_fp;
  bool own = false;
  std::optional<std::string> device_id;
  std::string role;

  bool operator==(const ServerEntry&) const = default;
};

// What a team server says of itself is outside input that this computer shows the person: its name in a
// question, the menu of servers and the log, the role it gives beside it. Each is kept to a bound, and plain.
inline constexpr std::size_t kServerNameBytes = 200;
inline constexpr std::size_t kServerRoleBytes = 64;
// The member key and the device id are the server's own tokens, handed back exactly as given, so they are never
// changed here: a server that sends one longer than these is refused instead.
inline constexpr std::size_t kMemberKeyBytes = 8192;
inline constexpr std::size_t kDeviceIdBytes = 512;

// A server's text as one plain line of at most `max_bytes` bytes: invalid UTF-8 replaced, every control
// character, line or paragraph break and run of white space made one blank, the marks that reorder text
// (bidirectional controls) left out, blanks at the ends trimmed, and a longer text cut before a character,
// ending in "…".
std::string shown_server_text(std::string_view said, std::size_t max_bytes);

}  // namespace kavelo
