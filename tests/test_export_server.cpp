// Level-geometry export server: real sockets on loopback, a port of its own per run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "editor/export_server.h"
#include "platform/platform.h"
#include "world/level.h"
#include "world/brush.h"

// Counts this process's open descriptors through /proc (Linux-only). The iterator's own descriptor
// appears in both the before and after counts, so it cancels out.
static size_t open_file_count() {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) n++;
    return n;
}

static std::vector<u8> receive_all(u16 port) {
    std::vector<u8> bytes;
    // A failed connect returns an empty vector. Otherwise the function reads until receive gives 0
    // or an error and returns whatever arrived.
    s64 s = platform_tcp_connect("127.0.0.1", port);
    if (s < 0) return bytes;
    u8 buffer[4096];
    for (s64 r; (r = platform_receive(s, buffer, sizeof(buffer))) > 0;) bytes.insert(bytes.end(), buffer, buffer + r);
    platform_close(s);
    return bytes;
}

// Walks the stream by its counts; the number of brush records when it ends exactly at the last
// one, -1 otherwise.
static s64 parse_snapshot(const std::vector<u8> &bytes, std::vector<Vector3> *positions = nullptr) {
    // memcpy reads an unaligned u64 in host byte order.
    auto u64_at = [&](size_t at) {
        u64 v;
        memcpy(&v, bytes.data() + at, 8);
        return v;
    };
    if (bytes.size() < 8) return -1;
    // Layout as walked here: a u64 brush count, then per brush a header of
    // EXPORT_BRUSH_HEADER_BYTES. The header starts with u64 vertex and index counts and has the
    // position as three floats at offset 16. After it come 48 bytes per vertex and 4 per index.
    u64 count = u64_at(0);
    size_t at = 8;
    for (u64 i = 0; i < count; i++) {
        if (at + EXPORT_BRUSH_HEADER_BYTES > bytes.size()) return -1;
        u64 vertices = u64_at(at), indices = u64_at(at + 8);
        if (positions) {
            Vector3 p;
            memcpy(&p, bytes.data() + at + 16, 12);
            positions->push_back(p);
        }
        at += EXPORT_BRUSH_HEADER_BYTES + 48 * vertices + 4 * indices;
        if (at > bytes.size()) return -1;
    }
    // Both a truncated stream and trailing bytes give -1, so a count back means the stream ended
    // exactly after the last record.
    return at == bytes.size() ? (s64)count : -1;
}

struct Export_Server_Test : ::testing::Test {
    void SetUp() override {
        log_set_console_enabled(false);
        clear_entity_store();
        // Port 0 lets the system pick a free port, which export_server_port reports to the
        // clients.
        ASSERT_TRUE(start_export_server({"127.0.0.1", 0}));
    }
    void TearDown() override {
        stop_export_server();
        free_level_memory();
        clear_entity_store();
        log_set_console_enabled(true);
    }
    // Makes a transform and a box brush of size 1 placed at position. Only built brushes get their
    // geometry cache; unbuilt ones export zero counts.
    void add_brush(Vector3 position, bool built) {
        auto t = create_entity<Transform>();
        auto b = create_entity<Brush_Entity>();
        get_entity(t)->position = position;
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(1);
        apply_pending_creations();
        if (built) rebuild_brush_cache(get_entity(b)->brush);
    }
    // Receives on another thread while this one plays the main thread's part.
    std::vector<u8> fetch() {
        std::vector<u8> bytes;
        std::atomic<bool> done = false;
        // Nothing serves the connection except export_server_serve_requests on this thread. So the
        // client reads on its own thread while this loop pumps the server every millisecond until
        // the client is done.
        std::thread client([&] {
            bytes = receive_all(export_server_port());
            done = true;
        });
        while (!done) {
            export_server_serve_requests();
            platform_sleep_seconds(0.001);
        }
        client.join();
        return bytes;
    }
};

TEST_F(Export_Server_Test, EmptyLevelIsEightBytes) {
    std::vector<u8> bytes = fetch();
    // An empty level is just the 8-byte brush count, which is zero.
    ASSERT_EQ(bytes.size(), 8u);
    EXPECT_EQ(parse_snapshot(bytes), 0);
}

TEST_F(Export_Server_Test, EveryBrushArrivesInSlotOrderAndParsesToTheEnd) {
    add_brush({1, 2, 3}, true);
    add_brush({4, 5, 6}, false); // never built: counts 0 and 0
    add_brush({7, 8, 9}, true);
    std::vector<u8> bytes = fetch();
    std::vector<Vector3> positions;
    EXPECT_EQ(parse_snapshot(bytes, &positions), 3);
    ASSERT_EQ(positions.size(), 3u);
    // Records arrive in slot order, so the positions follow the order of add_brush.
    EXPECT_EQ(positions[1], (Vector3{4, 5, 6}));
    EXPECT_EQ(positions[2], (Vector3{7, 8, 9}));
    // A unit box: 12 triangles as 36 vertices and 36 indices, then the unbuilt brush's bare header.
    u64 first_vertices;
    memcpy(&first_vertices, bytes.data() + 8, 8);
    EXPECT_EQ(first_vertices, 36u);
    // Worked size: 8 + 3 headers + 2 built boxes × (36 × 48 + 36 × 4) = 8 + 3 ×
    // EXPORT_BRUSH_HEADER_BYTES + 3744.
    EXPECT_EQ(bytes.size(), 8 + 3 * EXPORT_BRUSH_HEADER_BYTES + 2 * (36 * 48 + 36 * 4));
}

TEST_F(Export_Server_Test, HundredClientsAtOnceLeaveNoOpenFiles) {
    for (int i = 0; i < 20; i++) add_brush({(f32)i, 0, 0}, true);
    size_t files_before = open_file_count();
    const int CLIENTS = 100;
    std::atomic<int> finished = 0, complete = 0;
    std::vector<std::thread> clients;
    // A hundred clients connect together, each expecting all 20 brushes.
    for (int i = 0; i < CLIENTS; i++) {
        clients.emplace_back([&] {
            if (parse_snapshot(receive_all(export_server_port())) == 20) complete++;
            finished++;
        });
    }
    while (finished < CLIENTS) {
        export_server_serve_requests();
        platform_sleep_seconds(0.001);
    }
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(complete.load(), CLIENTS);
    // The descriptor count returns to its earlier value, so every accepted connection is closed.
    EXPECT_EQ(open_file_count(), files_before);
}

TEST_F(Export_Server_Test, ClientThatNeverReadsDoesNotStallTheNext) {
    // Enough geometry that the silent client's socket buffers fill up.
    for (int i = 0; i < 5000; i++) add_brush({(f32)i, 0, 0}, true);
    // This client connects first and never reads. The later fetch still gets all 5000 brushes, so
    // one stalled socket does not hold the server.
    s64 silent = platform_tcp_connect("127.0.0.1", export_server_port());
    ASSERT_GE(silent, 0);
    std::vector<u8> bytes = fetch();
    EXPECT_EQ(parse_snapshot(bytes), 5000);
    platform_close(silent);
}

TEST_F(Export_Server_Test, BurstIsServedWholeFromAFewSnapshots) {
    for (int i = 0; i < 3; i++) add_brush({(f32)i, 0, 0}, true);
    // Each thread opens all its connections before reading any, so they wait at once.
    const int THREADS = 10, EACH = 50;
    std::atomic<int> finished = 0, complete = 0;
    std::vector<std::thread> clients;
    for (int i = 0; i < THREADS; i++) {
        clients.emplace_back([&] {
            std::vector<s64> sockets;
            for (int k = 0; k < EACH; k++) sockets.push_back(platform_tcp_connect("127.0.0.1", export_server_port()));
            for (s64 s : sockets) {
                std::vector<u8> bytes;
                u8 buffer[4096];
                for (s64 r; s >= 0 && (r = platform_receive(s, buffer, sizeof(buffer))) > 0;)
                    bytes.insert(bytes.end(), buffer, buffer + r);
                platform_close(s);
                if (parse_snapshot(bytes) == 3) complete++;
            }
            finished++;
        });
    }
    int snapshots = 0;
    while (finished < THREADS) {
        // Each call that returns true is counted as one snapshot.
        snapshots += export_server_serve_requests() ? 1 : 0;
        platform_sleep_seconds(0.001);
    }
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(complete.load(), THREADS * EACH);
    // One snapshot per connection would be 500 frames' work and leave the queue overflowing.
    EXPECT_LT(snapshots, THREADS * EACH / 5);
}

TEST_F(Export_Server_Test, ToolThatWritesFirstStillReadsTheWholeSnapshot) {
    // Far more than the sockets buffer, so most of it is still in flight when the server closes.
    for (int i = 0; i < 2000; i++) add_brush({(f32)i, 0, 0}, true);
    std::vector<u8> bytes;
    // It starts at 1, so a failed connect leaves it nonzero and the check below fails.
    s64 last = 1;
    std::atomic<bool> done = false;
    std::thread client([&] {
        s64 s = platform_tcp_connect("127.0.0.1", export_server_port());
        if (s >= 0) {
            const char hello[] = "GET geometry\n";
            // The size minus one leaves out the string's terminating NUL.
            platform_send_all(s, hello, sizeof(hello) - 1, 1.0);
            platform_sleep_seconds(0.2); // the server has sent and closed before the tool reads
            u8 buffer[4096];
            while ((last = platform_receive(s, buffer, sizeof(buffer))) > 0) bytes.insert(bytes.end(), buffer, buffer + last);
            platform_close(s);
        }
        done = true;
    });
    while (!done) {
        export_server_serve_requests();
        platform_sleep_seconds(0.001);
    }
    client.join();
    // 0 means receive reached an orderly end of stream, not an error.
    EXPECT_EQ(last, 0) << "the stream ended in a reset";
    EXPECT_EQ(parse_snapshot(bytes), 2000);
}

TEST(Export_Server, TakenPortIsLoggedAndTheProgramGoesOn) {
    log_set_console_enabled(false);
    std::string error;
    // Our own listener holds a system-chosen port; platform_socket_port reports which one.
    s64 taken = platform_tcp_listen("127.0.0.1", 0, 1, &error);
    ASSERT_GE(taken, 0);
    static int errors = 0;
    errors = 0;
    log_set_test_hook([](std::string_view, const Log_Info &info) { errors += (info.common_flags & LOG_ERROR) ? 1 : 0; });
    // A port already in use and an unparseable address each fail the start and log one error, two
    // in total, and the server port stays 0.
    EXPECT_FALSE(start_export_server({"127.0.0.1", platform_socket_port(taken)}));
    EXPECT_FALSE(start_export_server({"not an address", 0}));
    log_set_test_hook(nullptr);
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(export_server_port(), 0);
    platform_close(taken);
    log_set_console_enabled(true);
}
