// transport: options, the packet path with its optional simulation, the stop request.
//
// [SECTION] Options
// [SECTION] Stop request and published tick
// [SECTION] Packets and the simulation

#include "net/transport.h"

#include <enet/enet.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <random>

#include "core/log.h"
#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// [SECTION] Options
// ---------------------------------------------------------------------------------------------

Network_Settings network_settings;

// ---------------------------------------------------------------------------------------------
// [SECTION] Stop request and published tick
// ---------------------------------------------------------------------------------------------

struct Net_Shared {
    std::mutex stop_lock; // guards stop_requested
    bool stop_requested = false;
    std::atomic<u64> published_tick{0};
};
static Net_Shared shared;

void net_set_stop_request(bool requested) {
    std::lock_guard<std::mutex> lock(shared.stop_lock);
    shared.stop_requested = requested;
}

bool network_stop_requested() {
    std::lock_guard<std::mutex> lock(shared.stop_lock);
    return shared.stop_requested;
}

void network_publish_tick(u64 tick) { shared.published_tick.store(tick, std::memory_order_relaxed); }
u64 network_published_tick() { return shared.published_tick.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// [SECTION] Packets and the simulation
// ---------------------------------------------------------------------------------------------

// Records held back by the simulation. Peers are named with their connect id too, so a record
// for a peer slot that has been reused since is dropped instead of reaching a stranger.
struct Delayed_Message {
    f64 due = 0;
    ENetPeer *peer = nullptr;
    u32 connect_id = 0;
    u64 sequence = 0; // order of sending, over all peers
    Net_Message message;
};
// Jitter reorders records; a real network does too, but ENet then drops a record older than one
// already delivered on the channel (everything travels sequenced on channel 0). Each line does
// the same, so the simulation delivers no order a real connection could not.
struct Delay_Line {
    std::vector<Delayed_Message> held;
    struct Delivered {
        ENetPeer *peer = nullptr;
        u32 connect_id = 0;
        u64 sequence = 0;
    };
    std::vector<Delivered> delivered; // per peer connection, the newest record delivered
    ENetPeer *burst_peer = nullptr;   // the records of one pass share one delay
    f64 burst_time = -1, burst_due = 0;
};
struct Net_Simulation_State {
    Delay_Line outgoing;
    Delay_Line incoming;
    u64 next_sequence = 1;
    std::mt19937 random{12345};
};
static Net_Simulation_State simulation; // network thread only
// Held records are bounded like everything a peer can make us keep (a second of 50 players).
constexpr size_t NET_SIMULATION_HELD_LIMIT = 8192;

static bool simulation_active() {
    const Net_Simulation &s = network_settings.simulation;
    return s.delay_ms > 0 || s.jitter_ms > 0 || s.loss > 0;
}

// False when the packet is lost; otherwise when it is due. Records for one peer in one pass
// travel in one datagram on a real link (ENet packs what one flush sends), so they share their
// delay and arrive in the order sent; only records of separate passes may overtake each other.
static bool simulate_one(Delay_Line &line, ENetPeer *peer, f64 *due) {
    const Net_Simulation &s = network_settings.simulation;
    std::uniform_real_distribution<f32> u(0, 1);
    if (s.loss > 0 && u(simulation.random) < s.loss) return false;
    f64 now = platform_seconds();
    if (line.burst_peer == peer && now - line.burst_time < 0.001) {
        *due = line.burst_due;
        return true;
    }
    *due = now + (s.delay_ms + s.jitter_ms * u(simulation.random)) / 1000.0;
    line.burst_peer = peer;
    line.burst_time = now;
    line.burst_due = *due;
    return true;
}

static void send_now(ENetPeer *peer, const Net_Message &message) {
    ENetPacket *packet = enet_packet_create(&message, sizeof(Net_Message), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
    if (!packet) return;
    if (enet_peer_send(peer, 0, packet) < 0) enet_packet_destroy(packet);
}

void net_send_packet(ENetPeer *peer, const Net_Message &message) {
    if (!simulation_active()) {
        send_now(peer, message);
        return;
    }
    f64 due = 0;
    if (simulation.outgoing.held.size() < NET_SIMULATION_HELD_LIMIT && simulate_one(simulation.outgoing, peer, &due))
        simulation.outgoing.held.push_back({due, peer, peer->connectID, simulation.next_sequence++, message});
}

void net_simulation_clear() {
    simulation.outgoing = {};
    simulation.incoming = {};
}

// Wrong-sized packets are logged once per peer connection, so a flood costs no log space.
struct Bad_Packet_Log {
    std::vector<std::pair<ENetPeer *, u32>> logged;
};
static Bad_Packet_Log bad_packets;

bool log_net_fault(Net_Fault_Log &log, Net_Fault kind, f64 now, const char *format, ...) {
    const size_t k = (size_t)kind;
    if (now < log.next_log_time[k]) {
        log.unlogged[k] += 1;
        return false;
    }
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::string text = buffer;
    if (log.unlogged[k] > 0)
        text += format_string(" (%llu more like it since the last report)", (unsigned long long)log.unlogged[k]);
    log_section(LOG_SECTION_NETWORK, LOG_ERROR, "%s", text.c_str());
    log.unlogged[k] = 0;
    log.next_log_time[k] = now + NET_FAULT_LOG_INTERVAL;
    return true;
}

static void report_bad_packet(ENetPeer *peer, size_t length) {
    for (auto &entry : bad_packets.logged)
        if (entry.first == peer && entry.second == peer->connectID) return;
    if (bad_packets.logged.size() >= 256) bad_packets.logged.clear();
    bad_packets.logged.push_back({peer, peer->connectID});
    log_section(LOG_SECTION_NETWORK, LOG_ERROR,
                "Dropped a packet of %zu bytes from %s: records are exactly 128 bytes (further ones from this peer "
                "are dropped silently).",
                length, net_address_text(peer->address).c_str());
}

// False when a newer record has already reached this peer connection (then this one is dropped).
static bool deliver_in_sequence(Delay_Line &line, const Delayed_Message &d) {
    for (Delay_Line::Delivered &e : line.delivered) {
        if (e.peer != d.peer) continue;
        if (e.connect_id == d.connect_id && d.sequence < e.sequence) return false;
        e = {d.peer, d.connect_id, d.sequence};
        return true;
    }
    line.delivered.push_back({d.peer, d.connect_id, d.sequence});
    return true;
}

template <typename F> static void release_due(Delay_Line &line, F &&deliver) {
    std::vector<Delayed_Message> &held = line.held;
    if (held.empty()) return;
    f64 now = platform_seconds();
    // In due order, so jitter may reorder records as a real network does.
    std::stable_sort(held.begin(), held.end(), [](const Delayed_Message &a, const Delayed_Message &b) { return a.due < b.due; });
    size_t done = 0;
    while (done < held.size() && held[done].due <= now) {
        const Delayed_Message &d = held[done];
        if (d.peer->state == ENET_PEER_STATE_CONNECTED && d.peer->connectID == d.connect_id &&
            deliver_in_sequence(line, d))
            deliver(d);
        done++;
    }
    held.erase(held.begin(), held.begin() + (s64)done);
}

bool net_service(ENetHost *host, u32 timeout_ms, const Net_Event_Handlers &handlers) {
    release_due(simulation.outgoing, [](const Delayed_Message &d) { send_now(d.peer, d.message); });
    release_due(simulation.incoming, [&](const Delayed_Message &d) {
        if (handlers.receive) handlers.receive(d.peer, d.message);
    });
    ENetEvent event;
    int result = enet_host_service(host, &event, timeout_ms);
    // One wait, then everything already queued, so a burst is handled in one pass.
    while (result > 0) {
        switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            if (handlers.connect) handlers.connect(event.peer);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            // The reason the other side gave (0 for a time-out), for the handler; the reset
            // peer does not use the field again before its next connection.
            event.peer->eventData = event.data;
            if (handlers.disconnect) handlers.disconnect(event.peer);
            break;
        case ENET_EVENT_TYPE_RECEIVE: {
            ENetPacket *packet = event.packet;
            const size_t records = packet->dataLength / sizeof(Net_Message);
            const size_t most = handlers.batches ? NET_BATCH_RECORDS : 1;
            if (records == 0 || records > most || packet->dataLength % sizeof(Net_Message) != 0) {
                report_bad_packet(event.peer, packet->dataLength);
            } else {
                for (size_t i = 0; i < records; i++) {
                    Net_Message message;
                    memcpy((void *)&message, packet->data + i * sizeof(Net_Message), sizeof(Net_Message));
                    f64 due = 0;
                    if (!simulation_active()) {
                        if (handlers.receive) handlers.receive(event.peer, message);
                    } else if (simulation.incoming.held.size() < NET_SIMULATION_HELD_LIMIT &&
                               simulate_one(simulation.incoming, event.peer, &due)) {
                        simulation.incoming.held.push_back(
                            {due, event.peer, event.peer->connectID, simulation.next_sequence++, message});
                    }
                }
            }
            enet_packet_destroy(packet);
            break;
        }
        case ENET_EVENT_TYPE_NONE: break;
        }
        result = enet_host_check_events(host, &event);
    }
    return result >= 0;
}

ENetHost *net_create_host(const ENetAddress *address, size_t peer_limit, size_t maximum_waiting_data) {
    ENetHost *host = enet_host_create(address, peer_limit, 2, 0, 0);
    if (!host) return nullptr;
    // ENet holds sent packets to this too: a server's batches must pass.
    host->maximumPacketSize = NET_BATCH_RECORDS * NET_MAXIMUM_PACKET_SIZE;
    host->maximumWaitingData = maximum_waiting_data;
    return host;
}

void send_net_messages(ENetPeer *peer, std::vector<Net_Message> &queue, bool batches) {
    if (batches && !simulation_active()) {
        for (size_t i = 0; i < queue.size(); i += NET_BATCH_RECORDS) {
            size_t n = std::min(NET_BATCH_RECORDS, queue.size() - i);
            ENetPacket *packet = enet_packet_create(&queue[i], n * sizeof(Net_Message), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
            if (packet && enet_peer_send(peer, 0, packet) < 0) enet_packet_destroy(packet);
        }
    } else {
        for (const Net_Message &m : queue) net_send_packet(peer, m);
    }
    // A tick's worth stays allocated for the next tick; a backlog's memory goes.
    if (queue.capacity() > NET_QUEUE_KEPT_CAPACITY) std::vector<Net_Message>().swap(queue);
    else queue.clear();
}
