#include "editor/export_server.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/platform.h"
#include "world/entity.h"

// Room for a burst of tools connecting at once: with a short queue the kernel drops their
// connection requests and they retry only after seconds.
constexpr s32 LISTEN_BACKLOG = 128;
// Bounds on what one client can cost the server: waiting for the main thread, and sending to
// a client that does not read.
constexpr f64 SNAPSHOT_WAIT_SECONDS = 2.0;
constexpr f64 SEND_TIMEOUT_SECONDS = 2.0;
constexpr f64 ACCEPT_POLL_SECONDS = 0.2;

struct Export_Server {
    s64 listener = -1;
    u16 port = 0;
    std::thread thread;
    std::atomic<bool> stop = false;
    // Snapshot hand-over: the server asks for request `requested`; the main thread answers by
    // building `snapshot` and setting `served` to it. Old answers are never sent for new asks.
    std::mutex mutex;
    std::condition_variable served_signal;
    u64 requested = 0;
    u64 served = 0;
    std::vector<u8> snapshot;
};
// Never destroyed: the thread may still run while the process exits.
static Export_Server &server = *new Export_Server;

static void put_bytes(std::vector<u8> &out, const void *bytes, u64 count) {
    size_t at = out.size();
    out.resize(at + count);
    memcpy(out.data() + at, bytes, count);
}

std::vector<u8> build_geometry_snapshot() {
    std::vector<u8> out;
    u64 count = 0;
    u64 total = 8;
    for (const Slot &slot : entity_store.entity_slots) {
        if (!slot.occupied || slot.data.type != Entity_Type::Brush_Entity) continue;
        const Brush_Cache &cache = slot.data.payload.brush.brush.cache;
        total += EXPORT_BRUSH_HEADER_BYTES + 48 * (u64)cache.temp_vertex_buffer.count +
                 4 * (u64)cache.temp_index_buffer.count;
        count++;
    }
    out.reserve(total);
    put_bytes(out, &count, 8);
    for (const Slot &slot : entity_store.entity_slots) {
        if (!slot.occupied || slot.data.type != Entity_Type::Brush_Entity) continue;
        const Brush_Entity &b = slot.data.payload.brush;
        const Brush_Cache &cache = b.brush.cache;
        u64 vertex_count = (u64)cache.temp_vertex_buffer.count;
        u64 index_count = (u64)cache.temp_index_buffer.count;
        // A brush without a transform is sent where it would be drawn: at the origin, unrotated.
        Transform t;
        if (Transform *found = get_entity(b.transform)) t = *found;
        put_bytes(out, &vertex_count, 8);
        put_bytes(out, &index_count, 8);
        put_bytes(out, &t.position, 12);
        put_bytes(out, &t.rotation, 16);
        static_assert(sizeof(Vertex) == 48 && sizeof(Vector3) == 12 && sizeof(Quaternion) == 16);
        if (vertex_count) put_bytes(out, cache.temp_vertex_buffer.data, 48 * vertex_count);
        if (index_count) put_bytes(out, cache.temp_index_buffer.data, 4 * index_count);
    }
    return out;
}

bool export_server_serve_requests() {
    std::lock_guard lock(server.mutex);
    if (server.requested == server.served) return false;
    server.snapshot = build_geometry_snapshot();
    server.served = server.requested;
    server.served_signal.notify_all();
    return true;
}

// Asks the main thread for a snapshot; false when it did not answer in time.
static bool wait_for_snapshot(std::vector<u8> *out) {
    std::unique_lock lock(server.mutex);
    u64 ask = ++server.requested;
    bool answered = server.served_signal.wait_for(lock, std::chrono::duration<f64>(SNAPSHOT_WAIT_SECONDS), [&] {
        return server.served == ask || server.stop.load();
    });
    if (!answered || server.served != ask) return false;
    out->swap(server.snapshot);
    server.snapshot.clear();
    return true;
}

// Every connection waiting when a pass starts is served on it, all from one snapshot, so a burst
// of tools costs a few frames' snapshots and never waits in the kernel's queue for long.
constexpr size_t MAX_CONNECTIONS_PER_PASS = 1024;

static void server_thread_main() {
    std::vector<u8> snapshot;
    std::vector<s64> clients;
    while (!server.stop.load()) {
        s64 first = platform_tcp_accept(server.listener, ACCEPT_POLL_SECONDS);
        if (first < 0) continue;
        clients.assign(1, first);
        for (s64 next; clients.size() < MAX_CONNECTIONS_PER_PASS && (next = platform_tcp_accept(server.listener, 0)) >= 0;)
            clients.push_back(next);
        bool have = wait_for_snapshot(&snapshot);
        if (!have && !server.stop.load())
            log_print("Geometry export: no snapshot in time; %llu connection(s) closed.", (unsigned long long)clients.size());
        u64 slow = 0;
        for (s64 client : clients) {
            if (have && !platform_send_all(client, snapshot.data(), snapshot.size(), SEND_TIMEOUT_SECONDS)) slow++;
            // The counts mark the end of the stream; nothing is gained by keeping the socket.
            platform_tcp_close_gracefully(client);
        }
        if (slow) log_print("Geometry export: %llu client(s) did not take their snapshot in time; closed.", (unsigned long long)slow);
    }
}

bool start_export_server(const Export_Server_Config &config) {
    if (server.thread.joinable()) return true;
    std::string error;
    s64 listener = platform_tcp_listen(config.address.c_str(), config.port, LISTEN_BACKLOG, &error);
    if (listener < 0) {
        log_error("Geometry export server: cannot listen on %s port %u (%s); it stays off.", config.address.c_str(),
                  (unsigned)config.port, error.c_str());
        return false;
    }
    server.listener = listener;
    server.port = platform_socket_port(listener);
    server.stop = false;
    server.thread = std::thread(server_thread_main);
    log_print("Geometry export server on %s port %u.", config.address.c_str(), (unsigned)server.port);
    return true;
}

void stop_export_server() {
    if (!server.thread.joinable()) return;
    {
        std::lock_guard lock(server.mutex);
        server.stop = true;
        server.served_signal.notify_all();
    }
    server.thread.join();
    platform_close(server.listener);
    server.listener = -1;
    server.port = 0;
}

u16 export_server_port() { return server.thread.joinable() ? server.port : 0; }
