/*
 * Gathers facts about this computer for the setup pages and runs the native folder chooser.
 * probe_host asks sysctl, sw_vers and df through run_capture, which keeps only the trimmed,
 * non-empty output of a successful run. Any fact that cannot be read or parsed stays empty, and
 * to_json writes it as null. host_info_task runs the probe on the blocking pool and turns any
 * exception into an all-empty HostInfo. pick_folder_task awaits the chooser and makes the chosen
 * path valid UTF-8.
 */
#include "src/shell/host.hpp"

#include <charconv>
#include <cmath>

#include "platform/system.hpp"
#include "platform/text.hpp"
#include "src/base/folders.hpp"

namespace kavelo {
namespace fs = std::filesystem;

namespace {

// Binary gigabytes, so ram_gb and free_gb are GiB.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// One decimal place, halves away from zero.
double round_tenth(double value) { return std::round(value * 10.0) / 10.0; }

// The whole text must be a number; trailing text such as "16 GB" fails instead of giving 16.
std::optional<double> parse_decimal(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The available 1024-byte blocks from df's table: the data line may wrap, leaving fewer fields on its last line.
std::optional<double> free_blocks(std::string_view df_output) {
  // Only the last non-blank line is kept: the data line, or its tail when a long filesystem name
  // wrapped it onto a line of its own.
  std::string last;
  size_t pos = 0;
  while (pos < df_output.size()) {
    size_t end = df_output.find('\n', pos);
    std::string_view line = df_output.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? df_output.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim(line).empty()) last = line;
  }
  auto fields = split_white_space(last);
  // A full data row has the available count fourth. On a wrapped tail such as "971350180 512345678
  // 398765432 57% /" it is third from the end: 398765432.
  if (fields.size() > 5) return parse_decimal(fields[3]);
  if (fields.size() >= 4) return parse_decimal(fields[fields.size() - 3]);
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json to_json(const HostInfo& info) {
  // Turns an empty optional into JSON null, so every key is always written.
  auto value = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  nlohmann::ordered_json out;
  out["chip"] = value(info.chip);
  out["ram_gb"] = value(info.ram_gb);
  out["free_gb"] = value(info.free_gb);
  out["os"] = value(info.os);
  out["documents"] = value(info.documents);
  return out;
}

std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args) {
  auto result = runner()->run(ProgramCall{.program = program, .args = args});
  if (!result || !result->success()) return std::nullopt;
  // Output that is empty after trimming counts as unknown, the same as a failed run.
  std::string out = trim(result->out);
  if (out.empty()) return std::nullopt;
  return out;
}

HostInfo probe_host(const std::optional<fs::path>& home, const std::optional<fs::path>& documents) {
  HostInfo info;
  // The documents path comes from the home path alone; nothing checks that the folder exists.
  if (documents) info.documents = utf8_lossy(documents->string());
  info.chip = run_capture("sysctl", {"-n", "machdep.cpu.brand_string"});
  if (auto bytes = run_capture("sysctl", {"-n", "hw.memsize"}))
    if (auto n = parse_decimal(*bytes)) info.ram_gb = round_tenth(*n / kGiB);
  if (auto version = run_capture("sw_vers", {"-productVersion"})) info.os = "macOS " + *version;
  // A home path that is not valid UTF-8 skips df, so free_gb stays null.
  if (home && is_valid_utf8(home->string()))
    if (auto df = run_capture("df", {"-k", home->string()}))
      if (auto blocks = free_blocks(*df)) info.free_gb = round_tenth(*blocks * 1024.0 / kGiB);
  return info;
}

Task<HostInfo> host_info_task(AppHandle app) {
  auto home = home_dir();
  std::optional<fs::path> documents;
  // Without a home folder, documents stays empty and the probe skips df.
  if (home) documents = *home / "Documents";
  auto probe = [home, documents] { return probe_host(home, documents); };
  HostInfo info;
  try {
    info = co_await run_blocking(app.runtime(), std::move(probe));
  } catch (const std::exception&) {
    info = HostInfo{};
  }
  co_return info;
}

Task<std::expected<std::optional<std::string>, std::string>> pick_folder_task(AppHandle app, AskedBy asker) {
  auto chosen = choose_folder(app, std::move(asker), "Kies een map voor Kavelo");
  auto picked = co_await std::move(chosen);
  // Only a chosen path is converted; a cancel or an error text passes through unchanged.
  if (picked && *picked) *picked = utf8_lossy(**picked);
  co_return picked;
}

}  // namespace kavelo
