// bot_crowd: many light bots in one process, for loading a server. Each bot is a real ENet
// connection of its own that joins, keeps the tick lead the server steers, and sends the inputs
// of a player who walks, strafes, turns, jumps and throws at whoever is near (positions from the
// server's states). Unlike --bot it simulates no world: no prediction, no opponents' steps, no
// snowballs. So fifty of them cost one process a little CPU and the load test measures the
// server rather than fifty processes fighting over the cores.
// Called by the headless entry (--bot-crowd N) and, through start_bots, by a server's --bots.
#pragma once

#include "base/base.h"

// Runs `count` bots against app.server_address / app.server_port until a quit request, or until
// every bot that joined has been disconnected; the exit code.
int run_bot_crowd(s64 count);
