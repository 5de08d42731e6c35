// query: the status query's client and the server's ready answer.

#include "net/query.h"

#include <enet/enet.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/log.h"
#include "net/match.h"
#include "net/transport.h"
#include "platform/platform.h"

// Written by the game thread through set_query_answer and read by the server thread through
// query_answer.
struct Query_Answer {
    std::mutex mutex; // guards records
    std::vector<Net_Message> records;
};
static Query_Answer answer;

void set_query_answer(std::vector<Net_Message> records) {
    std::lock_guard<std::mutex> lock(answer.mutex);
    answer.records = std::move(records);
}

std::vector<Net_Message> query_answer() {
    std::lock_guard<std::mutex> lock(answer.mutex);
    // Returned by value, so the caller walks its own copy without holding the mutex.
    return answer.records;
}

std::string query_report_text(const std::vector<Net_Message> &records) {
    // Every record other than the server info is fed into this client view, which builds the
    // player table.
    Match_Client view;
    bool have_info = false;
    Net_Message_Match_Server_Info info{};
    for (const Net_Message &m : records) {
        if (m.type == Net_Message_Type::Match_Server_Info) {
            info = match_payload<Net_Message_Match_Server_Info>(m);
            have_info = true;
        } else {
            match_client_receive(view, m, 0);
        }
    }
    // Without a server info record the report is empty, and run_server_query treats that as no
    // answer.
    if (!have_info) return {};
    auto field = [](const char *f, size_t n) { return clean_match_text(match_text_field(f, n), 47, 47); };
    std::string text;
    text += "Server:  " + field(info.name, sizeof(info.name)) + "\n";
    text += "Level:   " + field(info.level, sizeof(info.level)) + "\n";
    text += format_string("Players: %u of %u\n", (unsigned)info.players, (unsigned)info.max_players);
    // An ended round with a finite time shows the wait for the next round. A finite, non-negative
    // time shows the time left. A non-finite or negative value reads as no time limit.
    if (info.phase == (u8)Match_Phase::Ended && std::isfinite(info.seconds_left))
        text += "Round:   over, the next starts in " + match_clock_text(info.seconds_left) + "\n";
    else if (std::isfinite(info.seconds_left) && info.seconds_left >= 0)
        text += "Round:   " + match_clock_text(info.seconds_left) + " left\n";
    else
        text += "Round:   no time limit\n";
    std::vector<Match_Client_Player> table = match_client_table(view);
    if (!table.empty()) {
        text += format_string("  %-16s %6s %5s %6s %5s %6s\n", "Name", "Score", "K.O.", "Falls", "Hits", "Ping");
        for (const Match_Client_Player &p : table)
            text += format_string("  %s%*s %6d %5u %6u %5u %3u ms\n", p.name.c_str(),
                                  (int)(16 - std::min<s64>(16, (s64)utf8_length(p.name))), "", p.line.score,
                                  p.line.knock_outs, p.line.falls, p.line.hits, (unsigned)p.ping_ms);
    }
    return text;
}

int run_server_query(const std::string &address_text, u16 port) {
    // The query has its own ENet initialise and shutdown pair, separate from start_network.
    if (enet_initialize() != 0) {
        log_error("Could not initialize Enet.");
        return 1;
    }
    ENetHost *host = net_create_host(nullptr, 1, NET_CLIENT_MAXIMUM_WAITING_DATA);
    ENetAddress address;
    address.host = parse_net_address(address_text);
    address.port = port;
    if (address.host == ENET_HOST_ANY) address.host = parse_net_address("127.0.0.1"); // a name: this machine
    // The connect data marks the peer as a query, so the server's on_connect sends the answer and
    // a disconnect instead of making a player.
    ENetPeer *peer = host ? enet_host_connect(host, &address, 2, MATCH_QUERY_CONNECT_DATA) : nullptr;
    std::vector<Net_Message> records;
    bool done = false;
    if (peer) {
        // The deadline is 3 seconds, and each service call waits at most 50 ms for an event.
        f64 end = platform_seconds() + 3;
        while (!done && platform_seconds() < end) {
            ENetEvent event;
            int r = enet_host_service(host, &event, 50);
            if (r < 0) break;
            if (r == 0) continue;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                // Only packets exactly one Net_Message long are kept, up to 1024 of them. Every
                // received packet is still destroyed.
                if (event.packet->dataLength == sizeof(Net_Message) && records.size() < 1024) {
                    Net_Message m;
                    memcpy((void *)&m, event.packet->data, sizeof(m));
                    records.push_back(m);
                }
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                // The server disconnects after the answer, so a disconnection marks the complete
                // answer.
                done = true;
            }
        }
        // On timeout the peer is reset rather than left connected before the host is destroyed.
        if (!done) enet_peer_reset(peer);
    }
    if (host) enet_host_destroy(host);
    enet_deinitialize();
    // The report needs only the copied records, so it is built after ENet is shut down.
    std::string report = query_report_text(records);
    if (report.empty()) {
        log_error("No answer from %s port %u: no server there, or it does not answer queries.", address_text.c_str(),
                  (unsigned)port);
        return 1;
    }
    fputs(report.c_str(), stdout);
    fflush(stdout);
    return 0;
}
