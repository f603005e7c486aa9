// Facts about this computer for the setup pages, and the native folder chooser. Both run their blocking work
// on the blocking pool and never fail towards the page: what cannot be learned is null.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/runtime.hpp"
#include "src/base/ask.hpp"

namespace kavelo {

struct HostInfo {
  std::optional<std::string> chip;
  std::optional<double> ram_gb;   // GiB, one decimal
  std::optional<double> free_gb;  // GiB available on the home folder's volume, one decimal
  std::optional<std::string> os;  // "macOS <version>"
  std::optional<std::string> documents;
};
// Keys in the order chip, ram_gb, free_gb, os, documents; unknown values are null.
nlohmann::ordered_json to_json(const HostInfo& info);

// The program's standard output, trimmed, when it ran and exited with status 0 and printed something.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args);

// Asks sysctl, sw_vers and df, one after the other.
HostInfo probe_host(const std::optional<std::filesystem::path>& home,
                    const std::optional<std::filesystem::path>& documents);

Task<HostInfo> host_info_task(AppHandle app);
// The chosen folder's path, or none when the person cancelled or the chooser failed; an error text when the
// chooser was not shown for `asker` (src/base/ask.hpp: another question is open, or a cancel holds it back).
Task<std::expected<std::optional<std::string>, std::string>> pick_folder_task(AppHandle app, AskedBy asker);

}  // namespace kavelo
