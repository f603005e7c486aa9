/*
 * Stores the daemon folder setting in one shared value, read and replaced whole.
 */
#include "src/services/launchd_paths.hpp"

#include "platform/locked.hpp"

namespace kavelo {
namespace {
Locked<LaunchdPaths> paths;
}  // namespace

LaunchdPaths launchd_paths() { return paths.get(); }
void set_launchd_paths(const LaunchdPaths& p) { paths.set(p); }

}  // namespace kavelo
