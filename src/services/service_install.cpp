/*
 * Carries out the service_install command. parse_install_args decodes the page's JSON into
 * InstallArgs. service_install then runs initialise_and_register on a blocking thread: it checks
 * the arguments, keeps the data folder to its owner, runs the engine with hub_init_args, reads the
 * fingerprint from the engine's last output line, and registers the launchd service and the
 * firewall rule. Back on the async side, it polls /api/health over a client pinned to that
 * fingerprint, optionally closes the gate, and answers with the steps and the address from
 * lan_url. Each stage appends a StepReport, so a later failure can name every step that failed.
 */
#include "src/services/service_install.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/command_args.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "src/services/engine.hpp"
#include "src/services/step_report.hpp"
#include "src/services/supervisor.hpp"
#include "src/base/pin.hpp"

namespace kavelo {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;

namespace {

std::string missing(std::string_view member) { return fmt::format("missing field `{}`", member); }
// The error text starts with the member's key as the page sent it (camelCase), followed by
// json_type_error's wording for the expected type.
std::string wrong(std::string_view member, const json& v, std::string_view expected) {
  return fmt::format("{}: {}", member, json_type_error(v, expected));
}

// A required string: an absent key and a non-string value both fail. An empty string passes here
// and is left to check_install_args.
std::expected<std::string, std::string> text_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(missing(key));
  if (!it->is_string()) return std::unexpected(wrong(key, *it, "a string"));
  return it->get<std::string>();
}

// An absent key and an explicit null both give an empty optional, so the page may send either for
// tlsCert or tlsKey. Any other non-string value is an error.
std::expected<std::optional<std::string>, std::string> optional_text_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(wrong(key, *it, "a string"));
  return std::optional(it->get<std::string>());
}

// Same three cases as optional_text_member but for booleans. The caller decides what an absent
// flag means: closeGate is required, elevate defaults to true.
std::expected<std::optional<bool>, std::string> flag_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return std::unexpected(wrong(key, *it, "a boolean"));
  return std::optional(it->get<bool>());
}

}  // namespace

// Signed and unsigned JSON integers are range-checked apart, so a large unsigned value is never
// read as a wrapped int64. A float such as 8080.0 fails the first check. Example: -1 and 65536
// give nothing, 0 gives 0.
std::optional<std::uint16_t> json_port(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 65535
                                 : (value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 65535))
    return std::nullopt;
  // Past the check the value lies in 0..65535 whichever kind it is, so reading it as int64 and
  // narrowing is exact.
  return static_cast<std::uint16_t>(value.get<std::int64_t>());
}

namespace {

// The port is required, unlike the optional members. Port 0 passes here and is refused later by
// check_install_args.
std::expected<std::uint16_t, std::string> port_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(missing(key));
  if (auto port = json_port(*it)) return *port;
  return std::unexpected(wrong(key, *it, "a number from 0 to 65535"));
}

// U+0000 to U+001F, U+007F to U+009F (in UTF-8 the C1 controls are 0xC2 0x80 to 0xC2 0x9F), and '"'.
bool has_forbidden_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '"') return true;
    // A 0xC2 lead byte followed by 0x80..0x9F is the two-byte UTF-8 form of U+0080..U+009F. The i
    // + 1 test keeps the look-ahead inside the view.
    if (c == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The last line of a program's output: a final line feed ends the last line rather than starting another,
// and the line loses its "\r".
std::string last_line(std::string_view text) {
  // Example: "a\r\nb\r\n" loses its final '\n', the search finds the '\n' after "a\r", the line is
  // "b\r" and "b" is returned. Text with no line feed is returned whole.
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto nl = text.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// The first `n` characters (code points) of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // Each round steps over one lead byte and then every continuation byte (10xxxxxx), so a
    // multi-byte character is never cut. Example: for "héllo" with n = 2, i stops at 3 and the
    // answer is "hé".
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// Up to `health_tries` requests, each with its own time-out and each failed one followed by the pause; the
// wait is over after the last try and its pause, however long the requests took.
Task<bool> wait_for_health(std::string base, std::string cert_fp) {
  // The settings are read once, so the tries, time-out and pause stay fixed for the whole wait.
  const ServiceSettings s = service_settings();
  auto client = pinned_client(cert_fp, s.health_timeout);
  // A client that cannot be built for this fingerprint makes the wait fail at once, with no tries.
  if (!client) co_return false;
  for (int tries = 0; tries < s.health_tries; ++tries) {
    auto answer = co_await client->send(http::Request::get(base + "/api/health"));
    // An answer that is not ok counts as a failed try, the same as a connection error.
    if (answer && answer->ok()) co_return true;
    co_await sleep_for(s.health_pause);
  }
  co_return false;
}

// Asks the new server, over a client pinned to its fingerprint, to close its outbound gate by
// sending a PUT of {"gate":"closed"} to its network policy. The result is true only for an ok
// answer.
Task<bool> close_gate(std::string base, std::string cert_fp) {
  auto client = pinned_client(cert_fp, service_settings().gate_timeout);
  if (!client) co_return false;
  const json body = {{"gate", "closed"}};
  http::Request request = http::Request::json("PUT", base + "/api/v1/network/policy", body);
  auto answer = co_await client->send(std::move(request));
  co_return answer && answer->ok();
}

}  // namespace

std::expected<InstallArgs, std::string> parse_install_args(const json& value) {
  if (!value.is_object()) return std::unexpected(json_type_error(value, "struct InstallArgs"));
  // Each member into its field; the first problem, in the order of the members, is the answer.
  auto into = [](auto decoded, auto& field) -> std::optional<std::string> {
    if (!decoded) return decoded.error();
    field = std::move(*decoded);
    return std::nullopt;
  };
  InstallArgs a;
  std::optional<bool> close_gate, elevate;
  // The whole array is built before it is inspected, so every member is decoded even after an
  // earlier one failed. The loop then reports the earliest problem in this order. Example: a
  // missing name together with a port of 70000 reports only the name.
  const std::optional<std::string> problems[] = {
      into(text_member(value, "name"), a.name),
      into(port_member(value, "port"), a.port),
      into(text_member(value, "scope"), a.scope),
      into(text_member(value, "tls"), a.tls),
      into(optional_text_member(value, "tlsCert"), a.tls_cert),
      into(optional_text_member(value, "tlsKey"), a.tls_key),
      into(flag_member(value, "closeGate"), close_gate),
      into(flag_member(value, "elevate"), elevate),
  };
  for (const auto& problem : problems)
    if (problem) return std::unexpected(*problem);
  // closeGate must be present, and a null counts as absent. elevate may be left out and then
  // defaults to true.
  if (!close_gate) return std::unexpected(missing("closeGate"));
  a.close_gate = *close_gate;
  a.elevate = elevate.value_or(true);
  return a;
}

std::optional<std::string> check_install_args(const InstallArgs& a) {
  // The 60 limit counts bytes, not characters, so a name with multi-byte characters reaches it
  // sooner. A name of only spaces fails through trim.
  if (trim(a.name).empty() || a.name.size() > 60 || has_forbidden_character(a.name))
    return "De naam van de server is leeg, te lang of bevat ongeldige tekens.";
  // Ports below 1024 are refused here, although json_port accepted anything from 0 to 65535.
  if (a.port < 1024) return "De poort moet tussen 1024 en 65535 liggen.";
  if ((a.scope != "lan" && a.scope != "all") || (a.tls != "self" && a.tls != "own"))
    return "Onbekende instelling voor bereik of certificaat.";
  return std::nullopt;
}

// Example: name "Team", port 8765, scope "lan", tls "self" give --hub-init --data <dir> --name
// Team --port 8765 --scope lan --tls self.
std::vector<std::string> hub_init_args(const fs::path& data_dir, const InstallArgs& a) {
  std::vector<std::string> args = {"--hub-init", "--data", utf8_lossy(data_dir.native()),
                                   "--name",     a.name,   "--port",
                                   std::to_string(a.port), "--scope", a.scope,
                                   "--tls",      a.tls};
  // With tls "own" but a missing cert or key, neither flag is added and the engine receives only
  // --tls own.
  if (a.tls == "own" && a.tls_cert && a.tls_key) {
    args.insert(args.end(), {"--cert", *a.tls_cert, "--key", *a.tls_key});
  }
  return args;
}

std::expected<std::string, std::string> read_hub_init_answer(const ProgramResult& result) {
  // Only the last line of standard output is parsed, so earlier output lines are ignored. With
  // allow_exceptions false, bad JSON gives a discarded value instead of a throw.
  json answer = json::parse(last_line(result.out), nullptr, false);
  if (answer.is_discarded())
    return std::unexpected(fmt::format("onverwacht antwoord van de engine: {}", last_line(result.err)));
  // A string "error" wins over a "cert_fp". An array, a non-string fingerprint or an object with
  // neither member falls through to the generic error.
  if (answer.is_object()) {
    if (auto e = answer.find("error"); e != answer.end() && e->is_string()) return std::unexpected(e->get<std::string>());
    if (auto fp = answer.find("cert_fp"); fp != answer.end() && fp->is_string()) return fp->get<std::string>();
  }
  return std::unexpected("de engine meldde geen vingerafdruk");
}

// Finds the local IPv4 address the system would use toward the configured probe host and port. It
// gives nothing when the probe host is not a literal IPv4 address, when the socket cannot be made,
// or when bind, connect, getsockname or inet_ntop fails.
std::optional<std::string> lan_url(std::uint16_t port) {
  const ServiceSettings s = service_settings();
  in_addr target{};
  if (::inet_pton(AF_INET, s.lan_probe_host.c_str(), &target) != 1) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  // Binding to the zero address with port 0 leaves the local address for the kernel to choose
  // during connect.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = target;
  to.sin_port = htons(s.lan_probe_port);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // Connecting a UDP socket only chooses the route and the local address; nothing is sent.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    out = fmt::format("https://{}:{}", text, port);
  ::close(fd);
  // The socket is closed on every path after it was opened, whether or not an address was found.
  return out;
}

namespace {

// Everything before the health wait, on a blocking thread: it waits for the engine's initialisation, for
// launchctl and the firewall tool, and for the person at the password prompt.
struct Installed {
  // The fingerprint the engine reported; the health check and the gate request pin their client to
  // it.
  std::string cert_fp;
  // Reports begun on the blocking thread; service_install keeps appending to this same list.
  std::vector<StepReport> steps;
};

// Failures before or during the engine run are returned as text and end the install with no steps.
// Once the fingerprint is known, launchd or firewall failures appear only as steps with ok set to
// false.
std::expected<Installed, std::string> initialise_and_register(const AppHandle& app, const InstallArgs& args) {
  using Failure = std::unexpected<std::string>;
  auto engine = builtin_engine_path(app);
  if (!engine) return Failure("De ingebouwde engine is niet gevonden. Installeer de server met het commando uit het venster.");
  const fs::path data = server_data_dir(app);
  // The arguments are validated before the data folder or the engine is touched.
  if (auto problem = check_install_args(args)) return Failure(*problem);
  // The own server's data (its key, its members, their chats) is the person's alone, also where the folder
  // exists from before with wider modes.
  if (auto kept = keep_to_owner(data); !kept)
    return Failure(fmt::format("kon {} niet aanmaken: {}", utf8_lossy(data.native()), kept.error()));

  // The run waits for the engine to exit. Its exit status is not checked; read_hub_init_answer
  // judges the result from the output alone.
  auto init = runner()->run(ProgramCall{.program = engine->string(), .args = hub_init_args(data, args)});
  if (!init) return Failure(fmt::format("de engine startte niet: {}", init.error()));
  auto cert_fp = read_hub_init_answer(*init);
  if (!cert_fp) return Failure(cert_fp.error());

  Installed out{*cert_fp, {}};
  out.steps = {
      {"Serverinstellingen vastgelegd",
       fmt::format("{} · poort {} · {}", args.name, args.port, args.scope == "lan" ? "alleen dit netwerk" : "alle subnets"),
       true},
      {args.tls == "own" ? "Eigen certificaat gebruikt" : "Certificaat aangemaakt",
       fmt::format("vingerafdruk {}…", first_characters(*cert_fp, 16)), true},
  };
  // Every launchd step is appended in its own order, then one firewall step follows. elevate is
  // passed to both.
  for (auto& step : install_launchd_service(EngineCommand{*engine, {}}, args.name, args.port, args.elevate, data))
    out.steps.push_back(std::move(step));
  out.steps.push_back(allow_engine_in_firewall(args.port, args.elevate, *engine));
  return out;
}

}  // namespace

Task<std::expected<json, std::string>> service_install(AppHandle app, InstallArgs args) {
  // The lambda captures app and args by reference. Both live in this coroutine's frame for the
  // whole co_await.
  auto installed = co_await run_blocking(app.runtime(), [&] { return initialise_and_register(app, args); });
  if (!installed) co_return std::unexpected(installed.error());
  // These references point into installed, which lives until the coroutine ends, so later pushes
  // extend the list that initialise_and_register began.
  std::vector<StepReport>& steps = installed->steps;
  const std::string& cert_fp = installed->cert_fp;

  const std::string base = fmt::format("https://127.0.0.1:{}", args.port);
  const bool healthy = co_await wait_for_health(base, cert_fp);
  steps.push_back({"Eerste gezondheidscheck",
                   healthy ? "de server antwoordt" : "de server antwoordde niet binnen 45 seconden — kijk in server.log",
                   healthy});
  // An unhealthy server ends the command with an error whose text lists every failed step,
  // including any launchd or firewall step that already failed.
  if (!healthy) co_return std::unexpected(fmt::format("De server startte niet. {}", failed_steps_text(steps)));

  // A failed gate close is recorded as a failed step, but the install still succeeds.
  if (args.close_gate) {
    const bool closed = co_await close_gate(base, cert_fp);
    steps.push_back({"Poort naar buiten dicht",
                     closed ? "er gaat niets naar buiten" : "niet gelukt: zet hem dicht in Netwerk › Server", closed});
  }

  auto lan = lan_url(args.port);
  // A missing LAN address becomes JSON null, while "url" is always the loopback address used for
  // the checks.
  co_return json{{"cert_fp", cert_fp}, {"lan_url", lan ? json(*lan) : json(nullptr)},
                 {"name", args.name},  {"port", args.port},
                 {"steps", steps_to_json(steps)}, {"url", base}};
}

}  // namespace kavelo
