// Whose program listens at the engine's address. A loopback port is open to every user of the computer:
// when this computer's engine is down, another user's program may take its port, or take "localhost"'s other
// address while the engine holds one. Such a program gets none of the rights, and none of the data, that
// this computer's engine gets.
//
// The question is asked of the system by address alone (the kernel's socket diagnostics), without a
// connection: it costs a few microseconds and waits for no program, so the main thread may ask it.
#pragma once
#include <chrono>
#include <optional>
#include <string_view>

#include "platform/app.hpp"
#include "platform/http/client.hpp"

namespace kavelo {

enum class EngineHolder {
  ThisUser,   // this user's program listens at one of the addresses (an engine this program started is such
              // a one): every connection of this user's programs there reaches it
  OtherUser,  // none is this user's, and another user's program listens at one of them
  Nobody,     // nothing listens there
  Unknown,    // none is this user's, and the owner of one could not be learned: a host name that does not
              // resolve (in time), or a listener whose owner the system would not say
};

// Who listens at the addresses the host of `url` stands for (host_addresses: each of 127.0.0.1 and ::1 for
// this computer's names, a literal address as it is, a name as the program's one lookup answers it, without
// waiting), at its port; an address where
// no socket of this computer is (another computer's) counts as nobody's, as the web views' gate judges it. What another user holds at one of them never makes this user's
// program at another one less this user's: the web views' gate and the engine's client connect only to
// this user's program there and pass over the rest, so what they bring came from this user's. Only when no
// address is this user's does another user's or an unknown owner decide.
EngineHolder address_holder(std::string_view url);

// The holder of this computer's engine's address (the running engine's, else the configured one).
EngineHolder local_engine_holder(const AppHandle& app);
// The same, for a caller that may wait: a host name of the address is looked up first (settle_host_of), where
// address_holder, which the main thread asks, takes a name not known yet for an owner not known.
Task<EngineHolder> local_engine_holder_settled(AppHandle app);

// Whether a document at `page_url`, in a window, is this computer's engine's page: its origin is the
// engine's (page_origin), and its host's addresses are not held by another, as address_holder judges them.
// The windows are shown only what this user's programs deliver (the web views' gate connects a page only
// to this user's program on this computer), so such a document came from this user's engine.
bool is_this_computers_engine_page(const AppHandle& app, std::string_view page_url);

// A program listens there that is not known to be this user's: nothing of this computer's goes to it.
inline bool held_by_another(EngineHolder holder) {
  return holder == EngineHolder::OtherUser || holder == EngineHolder::Unknown;
}

// What a window that would show this computer's engine says instead while another program holds its address.
inline constexpr std::string_view kEngineHeldByAnotherUserText =
    "the engine's address is held by a program of another user of this computer";
inline constexpr std::string_view kEngineHeldByUnknownText =
    "the engine's address is held by a program that is not known to be this user's";
// The text for a holder that is not known to be this user's; nothing for this user or nobody.
std::optional<std::string_view> held_by_another_text(EngineHolder holder);

// The client for this computer's engine: it connects only to this user's program there, each connection
// checked when it is made, so nothing of this computer's goes to whoever took the engine's port while it was
// down, also over a connection kept from before. `timeout` bounds the whole request.
http::Client engine_client(std::optional<std::chrono::milliseconds> timeout);

}  // namespace kavelo
