// network: lifecycle, options, and the packet path with its optional simulation.
//
// [SECTION] Options
// [SECTION] Start and stop
// [SECTION] Packets and the simulation

#include "net/network.h"

#include <enet/enet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "core/app_state.h"
#include "core/log.h"
#include "net/client.h"
#include "net/messages.h"
#include "net/server.h"
#include "platform/platform.h"

Network_Settings network_settings;

// ---------------------------------------------------------------------------------------------
// [SECTION] Options
// ---------------------------------------------------------------------------------------------

static bool read_float(const char *text, f32 *out) {
    if (!text || !*text) return false;
    char *end = nullptr;
    f32 value = strtof(text, &end);
    if (*end != 0 || !std::isfinite(value)) return false;
    *out = value;
    return true;
}

void parse_network_command_line(Network_Settings &settings, int argc, const char *const *argv) {
    for (int i = 0; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--verbose-network") {
            settings.verbose = true;
        } else if (a == "--net-sim") {
            Net_Simulation s;
            f32 loss_percent = 0;
            bool ok = i + 3 < argc && read_float(argv[i + 1], &s.delay_ms) && read_float(argv[i + 2], &s.jitter_ms) &&
                      read_float(argv[i + 3], &loss_percent) && s.delay_ms >= 0 && s.jitter_ms >= 0 &&
                      loss_percent >= 0 && loss_percent <= 100;
            if (!ok) {
                log_error("--net-sim needs DELAY_MS JITTER_MS LOSS_PERCENT (non-negative numbers, loss at most "
                          "100); the network is not simulated.");
                continue;
            }
            s.loss = loss_percent / 100;
            settings.simulation = s;
            log_section(LOG_SECTION_NETWORK, 0, "Simulating %g ms delay, %g ms jitter, %g%% loss each way",
                        (f64)s.delay_ms, (f64)s.jitter_ms, (f64)loss_percent);
            i += 3;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Start and stop
// ---------------------------------------------------------------------------------------------

struct Network_Thread {
    std::thread thread;
    bool enet_initialized = false;
    std::mutex stop_lock; // guards stop_requested
    bool stop_requested = false;
    std::mutex finished_lock;
    std::condition_variable finished_signal;
    bool finished = false;
    std::atomic<u64> published_tick{0};
};
static Network_Thread network;

static void network_thread_main(bool is_server) {
    // The thread's own temporary storage, as the main thread has its own.
    static thread_local u8 storage_block[16 * 1024];
    Temporary_Storage storage;
    storage.data = storage_block;
    storage.size = sizeof(storage_block);
    set_thread_temporary_storage(&storage);
    if (is_server) server_thread();
    else client_thread();
    net_simulation_clear();
    set_thread_temporary_storage(nullptr);
    std::lock_guard<std::mutex> lock(network.finished_lock);
    network.finished = true;
    network.finished_signal.notify_all();
}

bool start_network() {
    if (network.thread.joinable()) stop_network();
    {
        std::lock_guard<std::mutex> lock(network.stop_lock);
        network.stop_requested = false;
    }
    if (!network.enet_initialized) {
        if (enet_initialize() != 0) {
            log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Could not initialize Enet.");
            return false;
        }
        network.enet_initialized = true;
    }
    log_section(LOG_SECTION_NETWORK, 0, "Enet intialized successfully.");
    if (app.is_server) server_begin_run();
    else client_begin_run();
    network.finished = false;
    network.published_tick = app.current_tick;
    network.thread = std::thread(network_thread_main, app.is_server);
    return true;
}

void stop_network() {
    if (network.thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(network.stop_lock);
            network.stop_requested = true;
        }
        bool finished;
        {
            std::unique_lock<std::mutex> lock(network.finished_lock);
            finished = network.finished_signal.wait_for(lock, std::chrono::duration<f64>(NET_STOP_WAIT_SECONDS),
                                                        [] { return network.finished; });
        }
        if (finished) {
            network.thread.join();
        } else {
            // Shutting ENet down under a live thread would pull its sockets away; leave both.
            log_section(LOG_SECTION_NETWORK, LOG_ERROR, "The network thread did not stop within %g s; leaving it.",
                        NET_STOP_WAIT_SECONDS);
            network.thread.detach();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(network.stop_lock);
        network.stop_requested = false;
    }
    if (app.is_server) server_end_run();
    else client_end_run();
    if (network.enet_initialized) {
        enet_deinitialize();
        network.enet_initialized = false;
    }
}

bool network_running() { return network.thread.joinable(); }

bool network_stop_requested() {
    std::lock_guard<std::mutex> lock(network.stop_lock);
    return network.stop_requested;
}

void network_update() {
    if (!network.enet_initialized) return;
    if (app.is_server) server_update();
    else client_update();
}

void network_publish_tick(u64 tick) { network.published_tick.store(tick, std::memory_order_relaxed); }
u64 network_published_tick() { return network.published_tick.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// [SECTION] Packets and the simulation
// ---------------------------------------------------------------------------------------------

// Records held back by the simulation. Peers are named with their connect id too, so a record
// for a peer slot that has been reused since is dropped instead of reaching a stranger.
struct Delayed_Message {
    f64 due = 0;
    ENetPeer *peer = nullptr;
    u32 connect_id = 0;
    Net_Message message;
};
struct Net_Simulation_State {
    std::vector<Delayed_Message> outgoing;
    std::vector<Delayed_Message> incoming;
    std::mt19937 random{12345};
};
static Net_Simulation_State simulation; // network thread only
// Held records are bounded like everything a peer can make us keep (a second of 50 players).
constexpr size_t NET_SIMULATION_HELD_LIMIT = 8192;

static bool simulation_active() {
    const Net_Simulation &s = network_settings.simulation;
    return s.delay_ms > 0 || s.jitter_ms > 0 || s.loss > 0;
}

// False when the packet is lost; otherwise when it is due.
static bool simulate_one(f64 *due) {
    const Net_Simulation &s = network_settings.simulation;
    std::uniform_real_distribution<f32> u(0, 1);
    if (s.loss > 0 && u(simulation.random) < s.loss) return false;
    *due = platform_seconds() + (s.delay_ms + s.jitter_ms * u(simulation.random)) / 1000.0;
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
    if (simulation.outgoing.size() < NET_SIMULATION_HELD_LIMIT && simulate_one(&due))
        simulation.outgoing.push_back({due, peer, peer->connectID, message});
}

void net_simulation_clear() {
    simulation.outgoing.clear();
    simulation.incoming.clear();
}

// Wrong-sized packets are logged once per peer connection, so a flood costs no log space.
struct Bad_Packet_Log {
    std::vector<std::pair<ENetPeer *, u32>> logged;
};
static Bad_Packet_Log bad_packets;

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

template <typename F> static void release_due(std::vector<Delayed_Message> &line, F &&deliver) {
    if (line.empty()) return;
    f64 now = platform_seconds();
    // In due order, so jitter may reorder records as a real network does.
    std::stable_sort(line.begin(), line.end(), [](const Delayed_Message &a, const Delayed_Message &b) { return a.due < b.due; });
    size_t done = 0;
    while (done < line.size() && line[done].due <= now) {
        const Delayed_Message &d = line[done];
        if (d.peer->state == ENET_PEER_STATE_CONNECTED && d.peer->connectID == d.connect_id) deliver(d);
        done++;
    }
    line.erase(line.begin(), line.begin() + (s64)done);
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
            if (handlers.disconnect) handlers.disconnect(event.peer);
            break;
        case ENET_EVENT_TYPE_RECEIVE: {
            ENetPacket *packet = event.packet;
            if (packet->dataLength != sizeof(Net_Message)) {
                report_bad_packet(event.peer, packet->dataLength);
            } else {
                Net_Message message;
                memcpy((void *)&message, packet->data, sizeof(Net_Message));
                f64 due = 0;
                if (!simulation_active()) {
                    if (handlers.receive) handlers.receive(event.peer, message);
                } else if (simulation.incoming.size() < NET_SIMULATION_HELD_LIMIT && simulate_one(&due)) {
                    simulation.incoming.push_back({due, event.peer, event.peer->connectID, message});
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
    host->maximumPacketSize = NET_MAXIMUM_PACKET_SIZE;
    host->maximumWaitingData = maximum_waiting_data;
    return host;
}
