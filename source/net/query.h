// query: `morvane --query ADDRESS PORT`. Asks a server what it is without joining (the
// connection carries the query mark, so the server makes no player for it), prints the server's
// name, level, players with their scores, and the round's time left, and ends. Also the
// server's side of it: the answer the game thread keeps ready for the server thread.
#pragma once

#include <string>
#include <vector>

#include "base/base.h"
#include "net/messages.h"

// The printed report (tests read it). Empty `records`: no answer.
std::string query_report_text(const std::vector<Net_Message> &records);
// Connects, waits up to a few seconds for the answer, prints it; 0 when the server answered.
int run_server_query(const std::string &address, u16 port);

// Server: the records a query peer gets (server info, then each player's name and score line),
// replaced by the game thread, read by the server thread.
void set_query_answer(std::vector<Net_Message> records);
std::vector<Net_Message> query_answer();
