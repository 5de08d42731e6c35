// network: starting and stopping the network side of a game run. One process is either the
// server or a client (app.is_server); entering the game starts the server or client thread,
// leaving it stops and joins that thread before ENet is shut down. The game thread calls
// network_update once per frame before its ticks: it applies what the network thread received,
// so entities are only ever written by the game thread. Called by the app and the headless loops.
#pragma once

#include "base/base.h"
#include "net/transport.h"

// Starts ENet and the server or client thread. False (with the error logged) when ENet does not
// initialise; the game then runs without networking.
bool start_network();
// Asks the thread to stop, waits for it (bounded), then shuts ENet down. Safe to call twice.
void stop_network();
bool network_running();

// Game thread, once per frame before the ticks: applies received records and connections (the
// ticks apply them too, through the player's begin_tick hook).
void network_update();
