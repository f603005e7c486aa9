#include "src/base/engine_owner.hpp"

#include <unistd.h>

#include "platform/peer_owner.hpp"
#include "src/base/navigation.hpp"
#include "src/base/page.hpp"

namespace kavelo {

EngineHolder address_holder(std::string_view url) {
  const auto addresses = host_addresses(url);
  if (!addresses) return EngineHolder::Unknown;
  // A page's connection may reach any of them ("localhost" is tried as ::1 as well as 127.0.0.1).
  bool other = false, unknown = false, mine = false;
  for (const sockaddr_storage& address : *addresses) {
    const LocalSocket listener = tcp_listener_at(address);
    if (!listener.here) continue;
    if (!listener.owner)
      unknown = true;
    else if (*listener.owner == ::getuid())
      mine = true;
    else
      other = true;
  }
  // This user's program at one of them is the one every connection of this user's reaches: the web views'
  // gate and the engine's client pass over the others' addresses without connecting.
  if (mine) return EngineHolder::ThisUser;
  if (other) return EngineHolder::OtherUser;
  return unknown ? EngineHolder::Unknown : EngineHolder::Nobody;
}

EngineHolder local_engine_holder(const AppHandle& app) { return address_holder(local_engine_url(app)); }

Task<EngineHolder> local_engine_holder_settled(AppHandle app) {
  co_await settle_host_of(local_engine_url(app));
  co_return local_engine_holder(app);
}

bool is_this_computers_engine_page(const AppHandle& app, std::string_view page_url) {
  return same_origin(page_url, local_engine_url(app)) && !held_by_another(address_holder(page_url));
}

std::optional<std::string_view> held_by_another_text(EngineHolder holder) {
  switch (holder) {
    case EngineHolder::OtherUser: return kEngineHeldByAnotherUserText;
    case EngineHolder::Unknown: return kEngineHeldByUnknownText;
    case EngineHolder::ThisUser:
    case EngineHolder::Nobody: break;
  }
  return std::nullopt;
}

http::Client engine_client(std::optional<std::chrono::milliseconds> timeout) {
  return http::Client(http::ClientOptions{.timeout = timeout, .this_users_programs_only = true});
}

}  // namespace kavelo
