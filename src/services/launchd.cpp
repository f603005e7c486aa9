/*
 * Builds launchd property lists for the server and loads them, either as a system daemon or as a
 * per-user agent, and adds an application firewall rule. install_launchd_service drives the
 * install. For a daemon it renders the plist with a UserName, stages it in a private temporary
 * folder and hands one shell script to run_admin_script, which copies, owns, loads and restarts it
 * under the administrator prompt. Otherwise it saves the agent plist and bootstraps it in the
 * gui/<uid> domain. Paths, the firewall tool and the account lookup are read from the shared
 * settings on every call, so a change takes effect on the next call.
 */
#include "src/services/launchd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/locked.hpp"
#include "platform/text.hpp"
#include "src/services/shell_command.hpp"

namespace kavelo {

namespace fs = std::filesystem;

namespace {

// Shared settings value; service_settings returns it by value, so callers never hold a reference
// into it.
Locked<ServiceSettings> settings;

// Title of every step install_launchd_service reports, whatever the outcome.
constexpr std::string_view kRegisterLabel = "Kavelo Server als dienst registreren";

// Converts a path's native bytes with utf8_lossy for use in plists, shell scripts and step
// reports.
std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// The daemon's property list, written where only this user can reach it: a fresh private folder (mkdtemp
// makes it 0700) and a file created exclusively, so nothing planted in the shared temporary folder is
// followed or overwritten before the administrator script copies it.
class StagedFile {
 public:
  // Returns the staged file or the OS error text. mkdtemp replaces the trailing XXXXXX of the
  // pattern in place, which is why the pattern is a mutable string.
  static std::expected<StagedFile, std::string> write(std::string_view name, std::string_view text) {
    const fs::path base = own_temp_dir();
    std::string pattern = (base / "kavelo-server-XXXXXX").native();
    if (!::mkdtemp(pattern.data())) return std::unexpected(os_error_text(errno));
    // Built before the file is opened, so any failure return below destroys it and removes the new
    // folder again.
    StagedFile staged{fs::path(pattern), fs::path(pattern) / name};
    // O_EXCL fails if the name already exists and O_NOFOLLOW refuses a symbolic link; 0644 matches
    // the mode the script sets on the installed copy.
    int fd = ::open(staged.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string_view rest = text;
    // write may take fewer bytes than asked, so the loop advances past what was written until
    // nothing is left; an interrupted call is retried.
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write also counts as failure, so the loop cannot spin without progress; errno
      // is saved before close can change it.
      if (n <= 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(os_error_text(e));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // close can report a delayed write error, so its failure also fails the staging.
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    // Moved out to the caller; the move constructor leaves this local's folder empty, so its
    // destructor removes nothing.
    return staged;
  }
  // Takes the folder from the source and leaves it empty there, so exactly one object removes the
  // folder.
  StagedFile(StagedFile&& o) noexcept : folder_(std::exchange(o.folder_, {})), file_(std::move(o.file_)) {}
  StagedFile& operator=(StagedFile&&) = delete;
  // Deletes the whole private folder, file included; the error_code overload keeps the destructor
  // from throwing.
  ~StagedFile() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  const fs::path& path() const { return file_; }

 private:
  StagedFile(fs::path folder, fs::path file) : folder_(std::move(folder)), file_(std::move(file)) {}
  fs::path folder_;
  fs::path file_;
};

// Byte-wise ASCII lower case; the unsigned char cast keeps bytes above 127 out of tolower's
// undefined range.
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

StepReport register_step(std::string detail, bool ok) { return {std::string(kRegisterLabel), std::move(detail), ok}; }

// The system daemon through the administrator prompt; true once it runs.
bool install_daemon(const std::string& plist_text) {
  // staged must outlive run_admin_script because the script copies from it; it is removed when
  // this function returns.
  auto staged = StagedFile::write(fmt::format("{}.plist", kServerServiceLabel), plist_text);
  if (!staged) return false;
  const std::string daemon = shell_quote(path_text(daemon_plist_path()));
  // The bootout of any loaded daemon has its error ignored (the ';'), then each step runs only if
  // the previous succeeded: copy into the daemon folder, root:wheel ownership, mode 644,
  // bootstrap, and kickstart -k, which restarts it even if it already runs. Both paths are
  // shell-quoted because the script goes through a shell.
  const std::string script = fmt::format(
      "launchctl bootout system/{0} 2>/dev/null; cp {1} {2} && chown root:wheel {2} && chmod 644 {2} && "
      "launchctl bootstrap system {2} && launchctl kickstart -k system/{0}",
      kServerServiceLabel, shell_quote(path_text(staged->path())), daemon);
  auto answer = run_admin_script(script);
  // False when staging fails, when osascript cannot start, and when the script fails or the prompt
  // is cancelled.
  return answer && *answer;
}

}  // namespace

ServiceSettings service_settings() { return settings.get(); }
void set_service_settings(const ServiceSettings& s) { settings.set(s); }

// Uses the reentrant getpwuid_r with a buffer of its own, so no shared static entry is involved.
std::optional<std::string> user_database_account() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it gives no limit; 16384 bytes is then used for the buffer the entry's
  // strings live in.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A lookup error, no matching entry, or a null or empty name all give nothing.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name ||
      !*found->pw_name)
    return std::nullopt;
  return std::string(found->pw_name);
}

std::string service_user_id() {
  auto r = runner()->run(ProgramCall{.program = "id", .args = {"-u"}});
  // The uid text names the gui/<uid> launchd domain used by the agent commands.
  if (!r || !is_valid_utf8(r->raw_out)) return {};
  return trim(r->raw_out);
}

fs::path agent_plist_path() {
  fs::path dir;
  if (auto configured = service_settings().agent_dir) {
    dir = *configured;
  } else {
    dir = fs::path(env_get("HOME").value_or("")) / "Library" / "LaunchAgents";
  }
  return dir / fmt::format("{}.plist", kServerServiceLabel);
}

fs::path daemon_plist_path() { return service_settings().daemon_dir / fmt::format("{}.plist", kServerServiceLabel); }

fs::path service_log_path(const fs::path& data_dir) { return data_dir / "server.log"; }

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Emits the plist as text: fixed keys unescaped, every string value through xml_escape. Example
// with program /opt/k and args {"serve"}: ProgramArguments holds /opt/k, then serve.
std::string write_launchd_plist(const fs::path& program, const std::vector<std::string>& args,
                                const fs::path& data_dir, std::uint16_t port, std::string_view name,
                                const std::optional<std::string>& user_name, const fs::path& log_path) {
  auto string = [](std::string_view indent, std::string_view value) {
    return fmt::format("{}<string>{}</string>\n", indent, xml_escape(value));
  };
  auto key = [](std::string_view indent, std::string_view k) { return fmt::format("{}<key>{}</key>\n", indent, k); };
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  out += key("  ", "Label") + string("  ", kServerServiceLabel);
  out += key("  ", "ProgramArguments") + "  <array>\n" + string("    ", path_text(program));
  for (const auto& a : args) out += string("    ", a);
  out += "  </array>\n";
  // The agent plist passes no account and runs as the logged-in user.
  if (user_name) out += key("  ", "UserName") + string("  ", *user_name);
  out += key("  ", "EnvironmentVariables") + "  <dict>\n";
  // Server configuration travels as environment variables; the port is written in decimal, so 8080
  // becomes "8080".
  const std::pair<std::string_view, std::string> env[] = {{"KAVELO_AUTH_MODE", "hub"},
                                                          {"KAVELO_DATA", path_text(data_dir)},
                                                          {"KAVELO_PORT", std::to_string(port)},
                                                          {"KAVELO_NODE_NAME", std::string(name)}};
  for (const auto& [k, v] : env) out += key("    ", k) + string("    ", v);
  out += "  </dict>\n";
  // RunAtLoad starts it when loaded, KeepAlive restarts it whenever it exits, and ThrottleInterval
  // spaces restarts at least 5 seconds apart.
  out += key("  ", "RunAtLoad") + "  <true/>\n";
  out += key("  ", "KeepAlive") + "  <true/>\n";
  out += key("  ", "ThrottleInterval") + "  <integer>5</integer>\n";
  // Both output streams go to the same log file.
  out += key("  ", "StandardOutPath") + string("  ", path_text(log_path));
  out += key("  ", "StandardErrorPath") + string("  ", path_text(log_path));
  out += "</dict>\n</plist>\n";
  return out;
}

std::expected<bool, std::string> run_admin_script(const std::string& script) {
  // The script becomes a JSON string literal: double quotes and backslashes escaped, no ASCII-only
  // escaping, invalid UTF-8 replaced instead of throwing. That quoted text is the string operand
  // of do shell script.
  const std::string literal = nlohmann::json(script).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto r = runner()->run(
      ProgramCall{.program = "osascript",
                  .args = {"-e", fmt::format("do shell script {} with administrator privileges", literal)}});
  if (!r) return std::unexpected(r.error());
  return r->success();
}

std::expected<std::pair<std::string, bool>, std::string> run_command_report(const ProgramCall& call) {
  auto r = runner()->run(call);
  if (!r) return std::unexpected(r.error());
  // Standard output and error are joined without a separator before trimming.
  return std::pair{trim(r->out + r->err), r->success()};
}

std::expected<std::pair<std::string, bool>, std::string> bootout_user_service(const std::string& uid) {
  return run_command_report(
      ProgramCall{.program = "launchctl", .args = {"bootout", fmt::format("gui/{}/{}", uid, kServerServiceLabel)}});
}

void remove_user_service(const std::string& uid, const fs::path& agent_plist) {
  (void)bootout_user_service(uid);
  std::error_code ec;
  fs::remove(agent_plist, ec);
}

std::vector<StepReport> install_launchd_service(const EngineCommand& engine, std::string_view name,
                                                std::uint16_t port, bool elevate, const fs::path& data_dir) {
  const fs::path log = service_log_path(data_dir);
  const fs::path agent = agent_plist_path();
  const std::string uid = service_user_id();

  if (elevate) {
    // The daemon runs as the account of the person installing it, as the user database names it: the
    // environment's USER could name anyone, and an empty name would make launchd run the server as root.
    // Without an account no daemon is tried; the per-user service below takes its place.
    auto lookup = service_settings().account_name;
    // A configured account_name function replaces the user database lookup.
    auto account = lookup ? lookup() : user_database_account();
    // Only a found account leads to a daemon attempt; any install failure, a cancelled prompt
    // included, falls through to the agent path.
    if (account && install_daemon(write_launchd_plist(engine.program, engine.args, data_dir, port, name, account, log))) {
      // Once the daemon runs, a loaded per-user agent is booted out and its file deleted, so only
      // the daemon remains.
      remove_user_service(uid, agent);
      return {register_step("start bij het opstarten van deze Mac · herstart zichzelf", true)};
    }
  }

  std::error_code ec;
  // A filesystem error during the check counts as no daemon file.
  if (fs::exists(daemon_plist_path(), ec))
    return {register_step("de systeemdienst staat er al; er is geen tweede gebruikersdienst naast gezet", true)};

  const std::string plist = write_launchd_plist(engine.program, engine.args, data_dir, port, name, std::nullopt, log);
  // Creates the agent folder if missing; an error stops here with the OS error text.
  fs::create_directories(agent.parent_path(), ec);
  if (ec) return {register_step(os_error_text(ec.value()), false)};
  if (auto written = save_file(agent, plist, 0644); !written) return {register_step(written.error(), false)};

  (void)bootout_user_service(uid);
  auto boot = run_command_report(ProgramCall{
      .program = "launchctl", .args = {"bootstrap", fmt::format("gui/{}", uid), path_text(agent)}});
  if (!boot) return {register_step(boot.error(), false)};
  // A launchctl that cannot start reports its error text; one that ran but failed reports its
  // combined output.
  if (!boot->second) return {register_step(boot->first, false)};
  (void)runner()->run(ProgramCall{.program = "launchctl",
                                  .args = {"kickstart", "-k", fmt::format("gui/{}/{}", uid, kServerServiceLabel)}});
  // The kickstart result is ignored. With elevate set, reaching this point means no daemon was
  // installed, which the detail says.
  return {register_step(elevate ? "zonder beheerdersrechten: stopt als je uitlogt" : "stopt als je uitlogt", true)};
}

StepReport allow_engine_in_firewall(std::uint16_t port, bool elevate, const fs::path& engine) {
  // Starts as failed; each branch sets the detail and, where it succeeds, ok.
  StepReport step{fmt::format("Firewall-regel voor poort {}", port), "", false};
  const std::string tool = service_settings().firewall_tool;
  auto state = run_command_report(ProgramCall{.program = tool, .args = {"--getglobalstate"}});
  // Case-insensitive search for "enabled" in the tool's output; a tool that cannot start counts as
  // off.
  bool on = state && lower_ascii(state->first).find("enabled") != std::string::npos;
  if (!on) {
    step.detail = "de macOS-firewall staat uit: geen regel nodig";
    step.ok = true;
  } else if (elevate) {
    const std::string t = shell_quote(tool), e = shell_quote(path_text(engine));
    // Adds the engine to the firewall and then unblocks it, both as administrator, with both
    // values shell-quoted.
    auto answer = run_admin_script(fmt::format("{0} --add {1} && {0} --unblockapp {1}", t, e));
    step.ok = answer && *answer;
    step.detail = step.ok ? "Kavelo mag inkomende verbindingen ontvangen"
                          : "niet gelukt: sta Kavelo toe bij de melding die macOS toont";
  } else {
    // Without elevation the step stays not ok and asks the person to allow the engine.
    step.detail = "de macOS-firewall staat aan: sta Kavelo toe bij de melding die macOS toont";
  }
  return step;
}

}  // namespace kavelo
