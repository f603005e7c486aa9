// Where a calling page was served from, decided at each call: the rights of a command that acts for this
// computer or for a team membership follow the page that asks, not only which server is active.
#pragma once
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "src/base/page.hpp"

namespace kavelo {

enum class PageSource {
  Embedded,     // the app's own pages, from the embedded assets
  LocalEngine,  // this computer's engine's web interface, while no other user's program listens at its host's
                // addresses (the windows are shown only what this user's programs deliver)
  TeamServer,   // a document that the running proxy passed on from the server it serves now
  Elsewhere,    // anything else, such as a team server's page whose server is no longer the one served, or
                // the page of another user's program on the engine's address
};

struct CallingPage {
  PageSource source = PageSource::Elsewhere;
  std::string server_id;    // TeamServer: the entry whose server served the document
  bool own_server = false;  // TeamServer: that entry is this app's membership of the own entry's server

  // The page may act as this computer's own: its own pages, its engine, and its own server's page.
  bool of_this_computer() const {
    return source == PageSource::Embedded || source == PageSource::LocalEngine ||
           (source == PageSource::TeamServer && own_server);
  }
};

CallingPage calling_page(const AppHandle& app, const ShownPage& page);

}  // namespace kavelo
