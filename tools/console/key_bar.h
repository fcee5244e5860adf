// The key bar of orbex-console, the bottom row of the screen. Pure and free
// of curses, so that what each width shows can be tested.
#pragma once

#include <string>

namespace console {

// The key bar for a screen of width columns. Every key with its long name
// when they all fit, else with their short names, else the keys that matter
// least are left out first. The quit key always stays, so that every width
// shows how to leave. While the link is down (lost, or the start failed) the
// reconnect key is on the bar too, ranked next to quit.
std::string KeyBarText(int width, bool linkDown);

}  // namespace console
