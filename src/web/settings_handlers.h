#pragma once
// The routes of the settings dialog that reach outside services: the location with its city
// lookup and sun preview, the Telegram settings with the chat finder and the test message.

#include "base/json.h"
#include "web/router.h"

namespace dororiruvi::app {
class App;
}
namespace dororiruvi::config {
struct Telegram;
}

namespace dororiruvi::web {

// Every route here may wait for an outside service, so each runs on the blocking pool under a
// deadline of its own (10 s for place lookups, 15 s for the chat list, 20 s for the test).
void add_settings_routes(Router& router, app::App& app);

// The saved Telegram settings as a browser may see them: the chats (null when none) and
// whether a token is saved. The token itself never leaves the service.
Json telegram_view(const config::Telegram& telegram);

}  // namespace dororiruvi::web
