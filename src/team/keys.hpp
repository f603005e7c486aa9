// The member key store: one member key per team server, by server id, in "hub-keys.json" beside
// "config.json". The file is read once and again only when it changes; every save writes it afresh. The file is
// only ever replaced whole (temporary file, then rename), always with mode 0600, and a file that cannot be
// read, or that gives a name twice, is moved aside before a save, never silently overwritten. An entry that is not a text (another program
// wrote the file) is skipped and logged, the others still count, and a save writes it back as it stands.
#pragma once
#include <nlohmann/json.hpp>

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
// The most the file may take. A save past it is refused ("hub-keys.json would take <n> bytes; it takes at most
// 1048576") and nothing is written, unless the file was already larger and the save does not grow it.
inline constexpr std::size_t kMemberKeysFileBytes = std::size_t{1} << 20;

// Never fails: an empty map when there is no configuration folder or the file is missing or unusable.
MemberKeys load_member_keys(const AppHandle& app);
// Replaces the whole file. Errors: "geen configuratiemap", the bound's text above, or the system's text.
std::expected<void, std::string> save_member_keys(const AppHandle& app, const MemberKeys& keys);
std::optional<std::string> member_key_for(const AppHandle& app, std::string_view server_id);

// Load, change, save, all under the store's lock, so that changes made at the same time never undo each
// other. Joining adds a key this way, leaving removes one.
std::expected<void, std::string> update_member_keys(const AppHandle& app,
                                                    const std::function<void(MemberKeys&)>& change);

// Puts the key stored under `id` back to what it was before a change (`previous`; none: no key), for a
// change whose other half could not be saved. A failure is logged: the caller is already failing.
void restore_member_key(const AppHandle& app, const std::string& id, const std::optional<std::string>& previous);

// The file's form: one compact JSON object of strings. Reading is strict about the whole: JSON white space may
// surround the object and nothing else; invalid UTF-8 or any other fault of the text gives nothing. An entry
// whose value is not a string is set apart in `unreadable`, as it stands.
// A name given twice counts with its last value, and is noted in `repeated_names`. A text whose value would
// take more memory than a small multiple of it gives nothing, as a text that is not JSON does.
struct KeysFile {
  MemberKeys keys;
  nlohmann::json unreadable = nlohmann::json::object();
  bool repeated_names = false;
};
// The keys, and after them the entries set apart whose ids the keys do not hold.
std::string member_keys_text(const MemberKeys& keys, const nlohmann::json& unreadable = nlohmann::json::object());
std::optional<KeysFile> parse_member_keys(std::string_view text);

}  // namespace kavelo
