// compact_stream: quantised multi-state records.

#include "net/compact_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/log.h"

// Packs several player states into one fixed-size payload and unpacks them again, as fixed-point
// integers in little-endian byte order. After a nine-byte header (the tick copied as eight raw
// bytes, then the state count), each state takes 22 bytes, plus six more when its flag byte holds
// COMPACT_HAS_EXTERNAL. The encoder clears the payload and writes the count last. The decoder
// refuses the whole payload, returning an empty `out`, when a state would run past the end or its
// flag byte has any other bit set.
constexpr u8 COMPACT_HAS_EXTERNAL = 1;

// Non-finite values become 0 and results are clamped to ±limit. Example: 1.3 at scale 512 gives
// 665.6, rounded to 666.
static s32 quantise(f32 value, f32 scale, s32 limit) {
    if (!std::isfinite(value)) return 0;
    f64 q = std::round((f64)value * scale);
    return (s32)std::clamp(q, (f64)-limit, (f64)limit);
}

static void put_u16(u8 *&p, u16 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p += 2;
}
// Stores the low three bytes of the two's-complement value, so only values within ±8,388,607
// survive.
static void put_s24(u8 *&p, s32 v) {
    u32 u = (u32)v;
    p[0] = (u8)u;
    p[1] = (u8)(u >> 8);
    p[2] = (u8)(u >> 16);
    p += 3;
}
static u16 get_u16(const u8 *&p) {
    u16 v = (u16)(p[0] | (p[1] << 8));
    p += 2;
    return v;
}
// Bit 23 is the sign. Example: bytes FF FF FF become 0xFFFFFFFF, which is -1.
static s32 get_s24(const u8 *&p) {
    u32 u = (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16);
    p += 3;
    if (u & 0x800000) u |= 0xFF000000u; // sign
    return (s32)u;
}

// Tests the quantised values, so a push under 1/128 unit/s (0.005 × 64 = 0.32, rounded to 0) is
// dropped, just as the decoder would read it as zero.
static bool has_external(const Compact_State &s) {
    return quantise(s.external_velocity.x, 64, 32767) != 0 || quantise(s.external_velocity.y, 64, 32767) != 0 ||
           quantise(s.external_velocity.z, 64, 32767) != 0;
}

u32 compact_encode(u64 tick, const Compact_State *states, u32 count, u8 *payload) {
    // The clearing leaves every byte past the last state at zero.
    memset(payload, 0, COMPACT_PAYLOAD_BYTES);
    memcpy(payload, &tick, 8);
    u8 *p = payload + COMPACT_HEADER_BYTES;
    const u8 *end = payload + COMPACT_PAYLOAD_BYTES;
    // 16000 × 512 = 8,192,000, which fits the 24 bits put_s24 keeps.
    const s32 position_limit = (s32)(COMPACT_POSITION_LIMIT * 512);
    u32 packed = 0;
    // The count is one byte, hence 255. A state that does not fit ends the packing. With 111
    // bytes, at most five plain states fit (110 bytes).
    for (; packed < count && packed < 255; packed++) {
        const Compact_State &s = states[packed];
        bool external = has_external(s);
        u32 size = COMPACT_STATE_BYTES + (external ? COMPACT_EXTERNAL_BYTES : 0);
        if (p + size > end) break;
        put_u16(p, s.player_id);
        *p++ = external ? COMPACT_HAS_EXTERNAL : 0;
        put_s24(p, quantise(s.position.x, 512, position_limit));
        put_s24(p, quantise(s.position.y, 512, position_limit));
        put_s24(p, quantise(s.position.z, 512, position_limit));
        put_u16(p, (u16)(s16)quantise(s.velocity.x, 64, 32767));
        put_u16(p, (u16)(s16)quantise(s.velocity.y, 64, 32767));
        put_u16(p, (u16)(s16)quantise(s.velocity.z, 64, 32767));
        // fmod keeps the sign, so -90 becomes 270, encoded as 270 × 65536 / 360 = 49152. A yaw
        // near 360 rounds to 65536 and the mask wraps it to 0.
        f64 yaw = std::isfinite(s.yaw) ? std::fmod((f64)s.yaw, 360.0) : 0;
        if (yaw < 0) yaw += 360;
        put_u16(p, (u16)((u32)std::llround(yaw * 65536 / 360) & 0xFFFF));
        put_u16(p, (u16)(s16)quantise(s.pitch, 128, 32767));
        if (external) {
            put_u16(p, (u16)(s16)quantise(s.external_velocity.x, 64, 32767));
            put_u16(p, (u16)(s16)quantise(s.external_velocity.y, 64, 32767));
            put_u16(p, (u16)(s16)quantise(s.external_velocity.z, 64, 32767));
        }
    }
    payload[8] = (u8)packed;
    return packed;
}

bool compact_decode(const u8 *payload, u64 *tick, std::vector<Compact_State> &out) {
    out.clear();
    // The tick is written even when decoding then fails.
    memcpy(tick, payload, 8);
    u32 count = payload[8];
    const u8 *p = payload + COMPACT_HEADER_BYTES;
    const u8 *end = payload + COMPACT_PAYLOAD_BYTES;
    for (u32 i = 0; i < count; i++) {
        if (p + COMPACT_STATE_BYTES > end) {
            log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Dropped an opponent-state record: %u states do not fit in it.", count);
            out.clear();
            return false;
        }
        Compact_State s;
        s.player_id = get_u16(p);
        u8 flags = *p++;
        if (flags & ~COMPACT_HAS_EXTERNAL) {
            log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Dropped an opponent-state record with unknown flags %u.", (unsigned)flags);
            out.clear();
            return false;
        }
        s.position.x = (f32)get_s24(p) / 512;
        s.position.y = (f32)get_s24(p) / 512;
        s.position.z = (f32)get_s24(p) / 512;
        s.velocity.x = (f32)(s16)get_u16(p) / 64;
        s.velocity.y = (f32)(s16)get_u16(p) / 64;
        s.velocity.z = (f32)(s16)get_u16(p) / 64;
        s.yaw = (f32)get_u16(p) * 360.0f / 65536;
        s.pitch = (f32)(s16)get_u16(p) / 128;
        if (flags & COMPACT_HAS_EXTERNAL) {
            // A state's push is checked on its own because the first bound covers only the 22 base
            // bytes.
            if (p + COMPACT_EXTERNAL_BYTES > end) {
                log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Dropped an opponent-state record whose last state is cut off.");
                out.clear();
                return false;
            }
            s.external_velocity.x = (f32)(s16)get_u16(p) / 64;
            s.external_velocity.y = (f32)(s16)get_u16(p) / 64;
            s.external_velocity.z = (f32)(s16)get_u16(p) / 64;
        }
        out.push_back(s);
    }
    return true;
}
