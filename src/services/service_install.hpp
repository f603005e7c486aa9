// The command `service_install`: turns this computer into a team server. It checks the settings, has the
// built-in engine initialise the server data ("--hub-init"), installs the launchd service, opens the firewall,
// waits until the server answers over HTTPS on its pinned certificate, optionally closes its gate, and answers
// the fingerprint, the addresses and the list of steps.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/runtime.hpp"
#include "platform/system.hpp"
#include "src/services/launchd.hpp"

namespace kavelo {

// The command's one argument `args`, as the page sends it (camelCase keys).
struct InstallArgs {
  std::string name;
  std::uint16_t port = 0;
  std::string scope;  // "lan" or "all"
  std::string tls;    // "self" or "own"
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  bool close_gate = false;
  bool elevate = true;
};

// A whole JSON number from 0 to 65535 as a port; nothing for anything else.
std::optional<std::uint16_t> json_port(const nlohmann::json& value);

// Decodes `args`: a missing required member or one of the wrong type is an error text that names it.
std::expected<InstallArgs, std::string> parse_install_args(const nlohmann::json& value);

// The first rule the arguments break (name, then port, then scope and tls), as the page shows it.
std::optional<std::string> check_install_args(const InstallArgs& args);

// The engine's initialisation arguments, in order; "--cert" and "--key" only with tls "own" and both paths.
std::vector<std::string> hub_init_args(const std::filesystem::path& data_dir, const InstallArgs& args);

// The certificate fingerprint from the initialisation's output: its last line on standard output, as JSON.
std::expected<std::string, std::string> read_hub_init_answer(const ProgramResult& result);

// "https://<local address>:<port>" for the address this computer reaches other networks from; nothing
// without a route.
std::optional<std::string> lan_url(std::uint16_t port);

// The body of `service_install`: `ServiceInstallResult`, or the error text for the page.
Task<std::expected<nlohmann::json, std::string>> service_install(AppHandle app, InstallArgs args);

}  // namespace kavelo
