// One team server as the configuration records it. A header of its own, so that a module that keeps an entry
// need not include the whole configuration (src/base/config.hpp).
#pragma once
#include <optional>
#include <string>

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

}  // namespace kavelo
