// compact_stream: the lean state stream a server sends to a client that agreed to it after
// connecting. Opponents' states travel several to a 128-byte record (code Opponent_States),
// quantised: positions to 1/512 unit, velocities to 1/64 unit/s, yaw to 1/182 degree (wrapped to
// [0, 360)), pitch to 1/128 degree; the push from hits only when there is one. All states of a
// record belong to one server tick. Pure encoding and decoding; the server packs what it
// broadcasts, the client unpacks into its opponent buffers, and tests drive both.
#pragma once

#include <vector>

#include "base/base.h"

struct Compact_State {
    u16 player_id = 0;
    Vector3 position;
    Vector3 velocity;
    Vector3 external_velocity;
    f32 yaw = 0; // decoded in [0, 360)
    f32 pitch = 0;
};

// Bytes of the record's payload (the 128-byte record minus its 8-byte header).
constexpr u32 COMPACT_PAYLOAD_BYTES = 120;
constexpr u32 COMPACT_HEADER_BYTES = 9;       // tick (u64), count (u8)
constexpr u32 COMPACT_STATE_BYTES = 22;       // without the push from hits
constexpr u32 COMPACT_EXTERNAL_BYTES = 6;     // the push, when there is one
// Largest quantisation errors (half a step), what tests and the client may rely on.
constexpr f32 COMPACT_POSITION_ERROR = 0.5f / 512;
constexpr f32 COMPACT_VELOCITY_ERROR = 0.5f / 64;
constexpr f32 COMPACT_YAW_ERROR = 0.5f * 360 / 65536;
constexpr f32 COMPACT_PITCH_ERROR = 0.5f / 128;
// Positions beyond this many units from the origin are clamped; no level reaches that far.
constexpr f32 COMPACT_POSITION_LIMIT = 16000;

// Packs states[first ..] for `tick` into `payload` (COMPACT_PAYLOAD_BYTES, cleared first) as
// many as fit; returns how many were packed (at least one when any remain).
u32 compact_encode(u64 tick, const Compact_State *states, u32 count, u8 *payload);
// Unpacks a payload into `out` (cleared first). False, with the reason logged, when the
// payload is damaged: a count or a state that runs past its end, or bits no encoder sets.
bool compact_decode(const u8 *payload, u64 *tick, std::vector<Compact_State> &out);
