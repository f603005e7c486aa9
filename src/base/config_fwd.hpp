// The configuration's records by name only, for headers that take them by reference or name them in a
// declaration: a change to the configuration then rebuilds only the files that use its fields.
#pragma once

namespace kavelo {

struct AppConfig;    // src/base/config.hpp
struct ServerEntry;  // src/base/server_entry.hpp

}  // namespace kavelo
