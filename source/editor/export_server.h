// export_server: a background TCP server that hands outside tools the level's brush geometry.
// Every connection receives one snapshot and is closed (gracefully: the write side first, so
// the tool reads it all); connecting is the request. Connections that wait together share one.
// The snapshot is built by the main thread (export_server_serve_requests, once a frame), so it
// never sees a brush half-way through a change; the server thread only accepts and sends.
// Callers: main (start, serve, stop). Binds to loopback unless the command line names an address.
//
// Stream (little-endian, packed):
//   u64 brush_count, then per brush in slot order:
//   | u64 vertex_count | u64 index_count | 3 x f32 position | 4 x f32 rotation (x, y, z, w) |
//   | vertex_count x 48-byte Vertex | index_count x u32 |
// A brush record is 44 + 48 x vertex_count + 4 x index_count bytes. The arrays are the brush's
// render geometry as last rebuilt, in its own coordinates.
#pragma once

#include <string>
#include <vector>

#include "base/base.h"

constexpr u16 EXPORT_SERVER_DEFAULT_PORT = 6001;
constexpr u64 EXPORT_BRUSH_HEADER_BYTES = 8 + 8 + 12 + 16;

struct Export_Server_Config {
    std::string address = "127.0.0.1";
    u16 port = EXPORT_SERVER_DEFAULT_PORT; // 0: any free port (tests)
};

// Binds and starts the thread. A port that cannot be bound is logged once; the program goes on
// without the server (false).
bool start_export_server(const Export_Server_Config &config);
void stop_export_server();
u16 export_server_port(); // the bound port, 0 when not serving
// Main thread, once a frame: builds the snapshot the waiting connections asked for; true when
// it built one.
bool export_server_serve_requests();
// The stream of the store's brushes as they are now (main thread).
std::vector<u8> build_geometry_snapshot();
