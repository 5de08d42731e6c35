// transport: the packet path the server and client threads share. Options that shape it (verbose
// input log, simulated delay, jitter and loss), host creation with small limits, sending one
// record or a queue of them, servicing a host with wrong-sized packets dropped, the stop request
// and the tick the game thread counts as due. Used by server, client and network.
#pragma once

#include <string_view>
#include <vector>

#include "base/base.h"
#include "net/messages.h"

typedef struct _ENetHost ENetHost;

// Added to every packet sent and every packet received, for trying the game under bad
// conditions. Zero everywhere means packets pass straight through.
struct Net_Simulation {
    f32 delay_ms = 0;  // one-way, each direction
    f32 jitter_ms = 0; // uniform extra delay in [0, jitter_ms]
    f32 loss = 0;      // probability in [0, 1] that a packet is dropped, each direction
};

struct Network_Settings {
    bool verbose = false; // log every received input on the server (--verbose-network)
    // --net-parts-only: a client (or crowd bot) that answers no feature offer and so speaks the
    // 128-byte records alone, as a client built without this program's extensions does.
    bool parts_only = false;
    Net_Simulation simulation;
};
extern Network_Settings network_settings;

// Filled in from "--verbose-network", "--net-parts-only" and "--net-sim" by the command line (app/options).

// Host limits: one record is 128 bytes; no peer may make the host hold a packet longer than a
// batch of them (NET_BATCH_RECORDS), and a server takes single records only. A client hears
// every player's state every tick, so a slow frame can leave a burst waiting there; what the
// server waits on per client is that client's inputs only.
constexpr size_t NET_MAXIMUM_PACKET_SIZE = 128;
// A server sends a client that took NET_FEATURE_RECORD_BATCHES up to this many records in one
// packet (what fits a datagram), so a tick's records cost ENet a few packets, not dozens. Every
// host may send such packets; only a client takes them (Net_Event_Handlers::batches).
constexpr size_t NET_BATCH_RECORDS = 10;
constexpr size_t NET_SERVER_MAXIMUM_WAITING_DATA = 64 * 1024;
constexpr size_t NET_CLIENT_MAXIMUM_WAITING_DATA = 1024 * 1024;
constexpr size_t NET_SERVER_PEER_LIMIT = 50;
// How long one service call may wait: short, so queued records leave within a few ms and a
// stop request is seen at once.
constexpr u32 NET_SERVICE_TIMEOUT_MS = 2;
// stop_network waits this long for the thread before giving up on it.
constexpr f64 NET_STOP_WAIT_SECONDS = 5;

// Packet path shared by both threads (network thread only).
ENetHost *net_create_host(const struct _ENetAddress *address, size_t peer_limit, size_t maximum_waiting_data);
void net_send_packet(ENetPeer *peer, const Net_Message &message);
// Services the host once (up to `timeout_ms`), releases simulated packets that are due, and
// hands every received record to `receive` (a batch record by record; wrong-sized packets are
// dropped and logged once per peer), connections to `connect` and disconnections to `disconnect`. Returns false on a
// service error.
struct Net_Event_Handlers {
    void (*connect)(ENetPeer *peer) = nullptr;
    void (*disconnect)(ENetPeer *peer) = nullptr;
    void (*receive)(ENetPeer *peer, const Net_Message &message) = nullptr;
    bool batches = false; // a client: packets of up to NET_BATCH_RECORDS records are taken too
};
bool net_service(ENetHost *host, u32 timeout_ms, const Net_Event_Handlers &handlers);
// Forgets packets the simulation still holds (thread end).
void net_simulation_clear();

// Sending a queue: every record in order as its own 128-byte packet on channel 0, flags
// UNRELIABLE_FRAGMENT only, or with `batches` (a client that took them; not through the network
// simulation, which delays records one by one) up to NET_BATCH_RECORDS records a packet; the queue is emptied, keeping up to NET_QUEUE_KEPT_CAPACITY records
// of memory (a tick's worth; a backlog's is released). The caller holds the queue's mutex.
// Records go through the network simulation when one is set.
constexpr size_t NET_QUEUE_KEPT_CAPACITY = 64;
void send_net_messages(ENetPeer *peer, std::vector<Net_Message> &queue, bool batches = false);

// Faults a peer's records show, each logged at most once per NET_FAULT_LOG_INTERVAL per peer
// and kind, with the count of those not logged in between: one hostile or broken peer cannot
// flood the log.
enum class Net_Fault : u8 {
    Non_Finite_Input,       // a view change that is not a number or infinite
    Impossible_View_Change, // finite, but beyond any hand
    Bad_Record,             // a value out of bounds in a record from the server
    Opponent_Limit,         // more opponents than any server has players
    COUNT
};
constexpr f64 NET_FAULT_LOG_INTERVAL = 5; // seconds

struct Net_Fault_Log {
    f64 next_log_time[(size_t)Net_Fault::COUNT] = {};
    u64 unlogged[(size_t)Net_Fault::COUNT] = {};
};
// Logs the line as an error in the Network section unless the same kind was logged for this log
// less than NET_FAULT_LOG_INTERVAL before `now`; then it is only counted, and the next line
// logged says how many were not. True when it logged.
bool log_net_fault(Net_Fault_Log &log, Net_Fault kind, f64 now, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The stop request (its own lock): set by stop_network, seen by the network thread each pass.
void net_set_stop_request(bool requested);
bool network_stop_requested();
// Game thread: the tick the server counts as due (current_tick), read by the server thread for
// its late/early rule.
void network_publish_tick(u64 tick);
u64 network_published_tick();
