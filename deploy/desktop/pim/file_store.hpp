// The store backend of this machine: a JSON file named by the environment variable KAVELO_PIM_STORE holds
// the calendars, events, reminders and contacts, the access statuses, the system version and how requests
// answer. Saved events and reminders, and the statuses that answered requests leave, are written back to
// the file atomically. The file's format is described in the project README (section on kavelo-pim).
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "deploy/desktop/pim/frame.hpp"
#include "deploy/desktop/pim/memory_store.hpp"

namespace kavelo::pim {

inline constexpr const char* store_variable = "KAVELO_PIM_STORE";

// How long a run waits for another run's turn with the store file (a create before its read, any other run before
// its save) before its save fails. Tests shorten it.
inline constexpr std::chrono::milliseconds store_lock_wait = std::chrono::seconds(10);

// What a run does with the store. A run that creates an item reads the file once, under the write lock, which it
// holds until it ends (letting go while the person is asked for access): its item goes into the copy it read. Any
// other run reads without the lock; the access status a request of its leaves is written into the file as read
// again under the lock.
enum class StoreUse { read, create };
StoreUse store_use(const Args& args);  // the use of a run of these arguments

// The platform of the store file named by the environment variable; when it is unset, unreadable, not a
// regular file, larger than 16 MiB, nested deeper than 64 levels, not a store, named by a path ending in "/", or
// reached through a link that another user owns, a platform whose stores cannot be reached (every kind
// restricted, every request refused). A create that cannot have the lock within `lock_wait` reads the file
// without it and its save fails.
std::unique_ptr<Platform> platform_from_environment(StoreUse use = StoreUse::read);
std::unique_ptr<Platform> file_platform(const std::string& path, StoreUse use = StoreUse::read,
                                        std::chrono::milliseconds lock_wait = store_lock_wait);

// The store a document describes, or nothing when it is not one.
std::optional<StoreData> read_store(const nlohmann::json& document);

// Replaces the file with `bytes` through a temporary file in the same folder, made under a random name and
// never through a link, with the file's permission bits and no set-id bit; a file of more than one name is not
// replaced; on failure the file is left as it was and no temporary file remains. When `path` is a
// link of this user's, the file it leads to is replaced (the temporary file is made in that file's folder)
// and the link stays; through a link that another user owns, nothing is written.
bool write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace kavelo::pim
