// Whose program listens at the engine's address. A loopback port is open to every user of the computer:
// when this computer's engine is down, another user's program may take its port and serve pages there.
// Such a program gets none of the rights, and none of the data, that this computer's engine gets.
#pragma once
#include <chrono>
#include <string_view>

#include "platform/app.hpp"

namespace kavelo {

enum class EngineHolder {
  ThisUser,   // the listener belongs to this user (an engine this program started is such a one)
  OtherUser,  // another user's program listens there
  Nobody,     // nothing listens there
  Unknown,    // the owner could not be learned: a host name other than "localhost" (no name is looked up),
              // an address whose listener is not of this computer, or no answer within the bound
};

// Connects to the address (each of 127.0.0.1 and ::1 for "localhost"; a literal address as it is) and asks
// the system who owns the listener it reached. Each connection waits at most `bound`; on loopback it is made or
// refused at once, so a call costs a few system calls. With more than one address, the one held by
// another user, or else by an unknown owner, decides.
EngineHolder engine_address_holder(std::string_view engine_url,
                                   std::chrono::milliseconds bound = std::chrono::milliseconds(250));

// The holder of this computer's engine's address (the running engine's, else the configured one).
EngineHolder local_engine_holder(const AppHandle& app);

// A program listens there that is not known to be this user's: nothing of this computer's goes to it.
inline bool held_by_another(EngineHolder holder) {
  return holder == EngineHolder::OtherUser || holder == EngineHolder::Unknown;
}

}  // namespace kavelo
