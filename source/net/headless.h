// headless: the dedicated server and the bot, both without window, GPU or sound. Each loads the
// level, starts the network side and runs the 64 Hz tick paced with sleeps until a quit request
// (SIGINT, SIGTERM). The bot is a full client whose local player is driven by generated inputs
// (walks, turns, jumps, throws) in place of the keyboard and mouse. A server may start bots as
// child processes of this executable (the session's start_bots), so each is a real client with
// its own connection and costs. Called by the program's entry before anything graphical starts.
#pragma once

#include <string>
#include <vector>

#include "base/base.h"
#include "game/game_types.h"

struct Headless_Settings {
    s64 bots = 0;              // --bots N: bots a server starts (dedicated or windowed)
    s64 bot_crowd = 0;         // --bot-crowd N: light bots in one process (a server starts it)
    bool bot_straight = false; // --bot-straight: the bot only walks forward (measurements)
    std::string level = "testing"; // --level NAME
    f64 stats_interval = 10;   // --stats SECONDS: dedicated server's load line (0: none)
};
extern Headless_Settings headless_settings;

// Filled in by the command line (app/options).

// Runs the dedicated server (app.dedicated), the bot (app.bot) or a client-side bot crowd
// (bot_crowd) to the end; the exit code.
int run_headless();
// A client process with --bot-crowd: no window, just the crowd.
bool headless_is_bot_crowd();

// The generated input of a bot's player for one tick, aimed by the local player's position.
Player_Input generate_bot_input(u64 tick, bool straight);
