// The command table: every page command enters here, after the caller's window and page address were
// checked against the permission sets. Commands answered at once run on the calling (main) thread;
// task commands run on the async runtime and answer through the invocation's `respond`.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/command_args.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// Checks the caller's permission, then runs the command. Always answers through `inv.respond`, exactly once.
void invoke_command(const AppHandle& app, Invocation inv);

// A command's answer: its JSON value, or the rejection (a text, or an object where a command says so).
using CommandAnswer = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

// One call as a body sees it, its arguments already checked against the entry.
struct CommandCall {
  AppHandle app;
  std::string command;
  nlohmann::json args;
  std::string window_label;
  bool embedded_page = false;  // the page was served from the embedded assets
  std::string page_url;        // the caller's committed address
  std::string page_served_by;  // who served the caller's document, as its answer said (Invocation)

  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  // The value of the key; null for an optional key that is missing.
  const nlohmann::json& value(std::string_view key) const;
};

using AtOnceBody = CommandAnswer (*)(const CommandCall&);
using TaskBody = Task<CommandAnswer> (*)(CommandCall);
// A command's rejection made from a refusal's text, for a command whose rejections are not texts.
using RefusalForm = nlohmann::ordered_json (*)(std::string text);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  std::vector<ArgSpec> args;
  AtOnceBody at_once = nullptr;  // for kind AtOnce
  TaskBody task = nullptr;       // for kind Task
  // For kind Task: runs on the calling thread once the call has a place to run or wait in, before the task
  // is started, so what it records comes before any later call; a rejection answers the call at once, gives
  // the place back and no task runs.
  AtOnceBody admit = nullptr;
  // How the dispatcher's own refusals of this command are given; a text when null.
  RefusalForm refusal = nullptr;
};

const std::vector<CommandEntry>& command_table();
// The entry of exactly this name (bytes, case and blanks count), or null.
const CommandEntry* find_command(std::string_view name);

// The argument error of a call, when a required key is missing or a key holds the wrong JSON type.
std::optional<std::string> check_args(const CommandEntry& entry, const nlohmann::json& args);
// The rejection of a name that no entry has.
std::string unknown_command_text(std::string_view command);
// The refusal of what a command does only for the pages served from the embedded assets (the permission
// check let the call through; the command itself refuses this part): "<command>: only the application's own
// pages may <what>".
std::string own_pages_only_text(std::string_view command, std::string_view what);
// The refusal of what a command does only for the pages of this computer (the embedded ones and its
// engine's): "<command>: only the application's own pages and this computer's engine may <what>".
std::string this_computers_pages_only_text(std::string_view command, std::string_view what);
// The refusal of a call from a team server's page whose server is no longer the one shown (after a leave or
// a switch), or from a page that is neither the app's own, its engine's nor the shown server's.
std::string page_not_served_text(std::string_view command);

}  // namespace kavelo
