// The bodies of the page commands that the shell answers itself: each takes the checked call and gives the
// page's answer. Bodies of later parts of the product plug into the table in src/dispatcher.cpp.
#pragma once
#include <string>
#include <string_view>

#include "src/shell/dispatcher.hpp"

namespace kavelo::commands {

// The refusal of a command that sends this computer's data elsewhere or changes this computer, called by a
// page that is neither the application's own, this computer's engine's, nor the team page served now:
// "<command>: only the application's own pages, this computer's engine and the page of the server shown now
// may do this".
std::string not_a_page_served_now_text(std::string_view command);

// The local engine and the local network bridge (bodies in src/engine and src/local_net).
CommandAnswer engine_start(const CommandCall& call);
CommandAnswer engine_stop(const CommandCall& call);
Task<CommandAnswer> engine_status(CommandCall call);
Task<CommandAnswer> local_net(CommandCall call);
Task<CommandAnswer> local_pending_count(CommandCall call);

// The server service (bodies in src/services/service_install and src/services/service_status).
Task<CommandAnswer> service_install(CommandCall call);
CommandAnswer service_status(const CommandCall& call);
Task<CommandAnswer> service_uninstall(CommandCall call);
Task<CommandAnswer> peer_firewall_allow(CommandCall call);

// Windows and addresses. While window main would show this computer's engine itself and the program at its
// address is not known to be this user's, engine_url and navigate_to_engine refuse with one of
// kEngineHeldByAnotherUserText and kEngineHeldByUnknownText (src/base/engine_owner.hpp) after "<command>: "
// (the boot page then says so instead of showing that program's page).
CommandAnswer engine_url(const CommandCall& call);
CommandAnswer engine_url_local(const CommandCall& call);
CommandAnswer navigate_to_engine(const CommandCall& call);
CommandAnswer navigate_to_boot(const CommandCall& call);
CommandAnswer open_local_window(const CommandCall& call);
CommandAnswer installer_attention(const CommandCall& call);

// Configuration. A page not served from the embedded assets can neither read nor take the parked
// credentials, and its set_config is refused when it would change the settings that become command lines
// (start_cmd, stop_cmd, launch_agent), that decide where secrets and files go (servers, active_server,
// update_endpoint, state_dir) or which program is this computer's engine (engine_url). A team server's page
// may not change the settings that act outside the page either (shortcut, check_updates,
// update_snoozed_until, managed_engine, ollama_managed, setup_completed, setup_progress, last_run_version,
// installed_bundle); any other page that is not this computer's engine's may not call set_config at all.
CommandAnswer get_config(const CommandCall& call);
CommandAnswer set_config(const CommandCall& call);
CommandAnswer take_cloud_credentials(const CommandCall& call);
CommandAnswer stash_cloud_credentials(const CommandCall& call);
CommandAnswer team_import_skip(const CommandCall& call);

// Setup.
CommandAnswer setup_state_read(const CommandCall& call);
CommandAnswer setup_state_write(const CommandCall& call);
CommandAnswer mark_setup_complete(const CommandCall& call);
CommandAnswer installer_keep_alive(const CommandCall& call);

// The menu's language and role as the page reports them.
CommandAnswer desktop_menu_sync(const CommandCall& call);

// Ollama: what is found and answers, a start, its download page and the managed install's cancel.
Task<CommandAnswer> ollama_status(CommandCall call);
Task<CommandAnswer> ollama_start(CommandCall call);
CommandAnswer ollama_install(const CommandCall& call);
// The managed install: admitted at once (address, one at a time, cancel flag), then run as a task.
CommandAnswer admit_ollama_install_managed(const CommandCall& call);
Task<CommandAnswer> ollama_install_managed(CommandCall call);
CommandAnswer ollama_install_cancel(const CommandCall& call);

// Links and settings panes.
CommandAnswer open_external(const CommandCall& call);
CommandAnswer open_privacy_settings(const CommandCall& call);
CommandAnswer open_network_privacy_settings(const CommandCall& call);
CommandAnswer open_storage_settings(const CommandCall& call);

// Team mode: where window main is pointed, the known servers, probing and joining one, switching,
// leaving, and recording the server on this computer.
CommandAnswer team_status(const CommandCall& call);
CommandAnswer team_servers(const CommandCall& call);
Task<CommandAnswer> hub_probe(CommandCall call);
Task<CommandAnswer> hub_join(CommandCall call);
Task<CommandAnswer> hub_join_tamrel(CommandCall call);
Task<CommandAnswer> team_switch(CommandCall call);
Task<CommandAnswer> team_leave(CommandCall call);
Task<CommandAnswer> server_activate(CommandCall call);

// Team mode's member services: lending models, copying local data, page requests to a team server.
Task<CommandAnswer> compute_status(CommandCall call);
Task<CommandAnswer> compute_share(CommandCall call);
Task<CommandAnswer> team_import_local(CommandCall call);
Task<CommandAnswer> team_import_preview(CommandCall call);
Task<CommandAnswer> hub_fetch(CommandCall call);

// Updates: the check, the remembered update, the install (which restarts the application on success) and
// the setup pages' update screen.
Task<CommandAnswer> check_update(CommandCall call);
CommandAnswer pending_update(const CommandCall& call);
Task<CommandAnswer> install_update(CommandCall call);
CommandAnswer open_installer_update(const CommandCall& call);

// Host facts and the folder chooser.
Task<CommandAnswer> host_info(CommandCall call);
Task<CommandAnswer> pick_folder(CommandCall call);

}  // namespace kavelo::commands
