// The member key store: one member key per team server, by server id, in "hub-keys.json" beside
// "config.json". Nothing is kept in memory; every operation reads or writes the file afresh. The file is
// only ever replaced whole (temporary file, then rename), always with mode 0600, and a file that cannot be
// read is moved aside before a save, never silently overwritten.
#pragma once
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace kavelo {

using MemberKeys = std::map<std::string, std::string>;

inline constexpr std::string_view kMemberKeysFile = "hub-keys.json";

// Never fails: an empty map when there is no configuration folder or the file is missing or unusable.
MemberKeys load_member_keys(const AppHandle& app);
// Replaces the whole file. Errors: "geen configuratiemap", or the system's text.
std::expected<void, std::string> save_member_keys(const AppHandle& app, const MemberKeys& keys);
std::optional<std::string> member_key_for(const AppHandle& app, std::string_view server_id);

// Load, change, save, all under the store's lock, so that changes made at the same time never undo each
// other. Joining adds a key this way, leaving removes one.
std::expected<void, std::string> update_member_keys(const AppHandle& app,
                                                    const std::function<void(MemberKeys&)>& change);

// Puts the key stored under `id` back to what it was before a change (`previous`; none: no key), for a
// change whose other half could not be saved. A failure is logged: the caller is already failing.
void restore_member_key(const AppHandle& app, const std::string& id, const std::optional<std::string>& previous);

// The file's form: one compact JSON object of strings. Reading is strict: JSON white space may surround
// the object and nothing else; a value that is not a string, invalid UTF-8 or any other fault gives nothing.
std::string member_keys_text(const MemberKeys& keys);
std::optional<MemberKeys> parse_member_keys(std::string_view text);

}  // namespace kavelo
