// demo: the demo file's format, writer and reader.
//
// [SECTION] Field tables and the binary field walk
// [SECTION] Varints and events
// [SECTION] Writer
// [SECTION] Reader
// [SECTION] Digests and the level hash

#include "net/demo.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// [SECTION] Field tables and the binary field walk
// ---------------------------------------------------------------------------------------------

REFLECT_STRUCT(Demo_Header, false, FIELD(Demo_Header, program_version, 0), FIELD(Demo_Header, level_hash, 0),
               FIELD(Demo_Header, tick_rate, 0), FIELD(Demo_Header, role, 0), FIELD(Demo_Header, start_tick, 0),
               FIELD(Demo_Header, level_name, 0))

// The digest walks these; Player_Input's pad bytes are not in its table, so they never count.
template <> const Type_Info *type_info_of<Player_Input>();
// The order of these entries is the order an input's fields take in a keyframe's bytes, so
// reordering them changes what is written and what older demos decode to.
REFLECT_STRUCT(Player_Input, true, FIELD(Player_Input, tick, 0), FIELD(Player_Input, flags, 0),
               FIELD(Player_Input, delta_view, 0))
template <> const Type_Info *type_info_of<Net_Message_Player_State>();
// Keyframes store a state as these fields in this order. state_field_ranges and
// demo_state_difference index fields by their position here, and the digest parts look fields up
// by these names.
REFLECT_STRUCT(Net_Message_Player_State, true, FIELD(Net_Message_Player_State, tick, 0),
               FIELD(Net_Message_Player_State, player_id, 0), FIELD(Net_Message_Player_State, position, 0),
               FIELD(Net_Message_Player_State, rotation, 0), FIELD(Net_Message_Player_State, direction, 0),
               FIELD(Net_Message_Player_State, velocity, 0), FIELD(Net_Message_Player_State, external_velocity, 0),
               FIELD(Net_Message_Player_State, yaw, 0), FIELD(Net_Message_Player_State, pitch, 0),
               FIELD(Net_Message_Player_State, input, 0))

constexpr u32 DEMO_MAX_STRING = 255;

// Numbers as their little-endian bytes, strings as a u8 length and the bytes, structs field by
// field. Only the kinds the demo's tables use.
static void encode_fields(const Type_Info *type, const void *record, std::string &out) {
    const u8 *base = (const u8 *)record;
    for (u32 i = 0; i < type->field_count; i++) {
        const Field_Info &f = type->fields[i];
        // Offsets are relative to the record being encoded, so a nested struct recurses with its
        // own address as the new base.
        const u8 *p = base + f.offset;
        switch (f.type->kind) {
        case Type_Kind::Integer:
        case Type_Kind::Enum:
        case Type_Kind::Float:
        // Numbers and bools are copied as their in-memory bytes, `size` of them, and decode_fields
        // reads them back the same way.
        case Type_Kind::Bool: out.append((const char *)p, f.type->size); break;
        case Type_Kind::String: {
            const std::string &s = *(const std::string *)p;
            // A longer string is cut so its length still fits the u8 prefix: a 300-byte name is
            // written as length 255 followed by its first 255 bytes.
            size_t n = std::min<size_t>(s.size(), DEMO_MAX_STRING);
            out.push_back((char)n);
            out.append(s.data(), n);
            break;
        }
        case Type_Kind::Struct: encode_fields(f.type, p, out); break;
        case Type_Kind::Array:
        case Type_Kind::Pointer:
        case Type_Kind::Type_Tag:
        case Type_Kind::Entity_Reference:
        case Type_Kind::Asset:
        // Reaching any of these kinds is a programming error in a field table, not a property of
        // the data.
        case Type_Kind::Brush: MORVANE_ASSERT(false, "demo field tables hold numbers, strings and structs only");
        }
    }
}

// A bounds-checked read cursor over a byte range. `failed` is sticky: once one take fails, every
// later take fails too, so callers can chain several takes and test `failed` once.
struct Demo_Reader_Bytes {
    const u8 *data = nullptr;
    size_t size = 0;
    size_t at = 0;
    bool failed = false;
    bool take(void *to, size_t n) {
        // Comparing `size - at < n` cannot overflow, because `at` never passes `size`. On failure
        // nothing is copied and the destination keeps its old value.
        if (failed || size - at < n) return failed = true, false;
        memcpy(to, data + at, n);
        at += n;
        return true;
    }
};

// Mirrors encode_fields. It returns false when the bytes run out or a kind outside the demo tables
// appears; fields whose take failed keep whatever the record held before.
static bool decode_fields(const Type_Info *type, void *record, Demo_Reader_Bytes &in) {
    u8 *base = (u8 *)record;
    for (u32 i = 0; i < type->field_count; i++) {
        const Field_Info &f = type->fields[i];
        u8 *p = base + f.offset;
        switch (f.type->kind) {
        case Type_Kind::Integer:
        case Type_Kind::Enum:
        // A short read only sets in.failed here; the check after the switch turns that into the
        // false return.
        case Type_Kind::Float: in.take(p, f.type->size); break;
        case Type_Kind::Bool: {
            u8 b = 0;
            in.take(&b, 1);
            *(bool *)p = b != 0;
            break;
        }
        case Type_Kind::String: {
            u8 n = 0;
            if (!in.take(&n, 1)) break;
            std::string s(n, '\0');
            // The record's string is replaced only when all n bytes were present, so a cut-off
            // string leaves the old value in place.
            if (in.take(s.data(), n)) *(std::string *)p = std::move(s);
            break;
        }
        // A failure inside the nested struct is caught by the in.failed test below, which ends
        // this loop as well.
        case Type_Kind::Struct: decode_fields(f.type, p, in); break;
        case Type_Kind::Array:
        case Type_Kind::Pointer:
        case Type_Kind::Type_Tag:
        case Type_Kind::Entity_Reference:
        case Type_Kind::Asset:
        // Here an unexpected kind marks the input as damaged instead of asserting, because the
        // bytes come from a file.
        case Type_Kind::Brush: return in.failed = true, false;
        }
        if (in.failed) return false;
    }
    return true;
}

// CRC-32 (zlib's), continuing from `start`; 0 starts afresh. Demo blocks stay far below the
// 32-bit length zlib takes.
static u32 crc(const void *bytes, size_t n, u32 start = 0) {
    // Chaining works like one pass: crc(payload, n, crc(&kind, 1)) equals the CRC of the kind byte
    // followed by the payload. write_block and read_demo both rely on this.
    return (u32)crc32(start, (const Bytef *)bytes, (uInt)n);
}

// The fuzz build reads past wrong checksums (the usual libFuzzer convention), so the fuzzer
// reaches the decoders behind them instead of stopping at the first check.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
static bool checksum_wrong(u32, u32) { return false; }
#else
// Outside the fuzz build a block or header is accepted only when its stored CRC equals the one
// recomputed from its bytes.
static bool checksum_wrong(u32 computed, u32 stored) { return computed != stored; }
#endif

// Appends v's four bytes as they lie in memory; the reader takes them back with a plain 4-byte
// copy.
static void put_u32(std::string &out, u32 v) { out.append((const char *)&v, 4); }

// ---------------------------------------------------------------------------------------------
// [SECTION] Varints and events
// ---------------------------------------------------------------------------------------------

static void put_varint(std::string &out, u64 v) {
    // Seven bits per byte, lowest group first, with the high bit set on every byte but the last.
    // Example: 300 (0x12C) becomes 0xAC, then 0x02.
    while (v >= 0x80) {
        out.push_back((char)(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    out.push_back((char)v);
}

// Reads what put_varint writes, at most ten bytes for a u64. A byte without the high bit ends the
// number.
static bool take_varint(Demo_Reader_Bytes &in, u64 *value) {
    u64 v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        u8 b = 0;
        if (!in.take(&b, 1)) return false;
        // The tenth byte may carry only the top bit of a u64.
        if (shift == 63 && b > 1) return in.failed = true, false;
        v |= (u64)(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            *value = v;
            return true;
        }
    }
    return in.failed = true, false;
}

// Player ids travel as varints but must fit in a u16; a larger value marks the input as damaged
// instead of being truncated.
static bool take_player_id(Demo_Reader_Bytes &in, u16 *id) {
    u64 v = 0;
    if (!take_varint(in, &v)) return false;
    if (v > 0xFFFF) return in.failed = true, false;
    *id = (u16)v;
    return true;
}

// Which parts of an input an Input event carries.
enum : u8 { INPUT_FLAGS = 1, INPUT_VIEW_X = 2, INPUT_VIEW_Y = 4, INPUT_AGE = 8, INPUT_ALL = 15 };

// Returns readable names for logs and tools; a value outside the enum, as a damaged tag could
// give, returns "unknown".
const char *demo_event_type_name(Demo_Event_Type type) {
    switch (type) {
    case Demo_Event_Type::Tick: return "tick";
    case Demo_Event_Type::Join: return "join";
    case Demo_Event_Type::Leave: return "leave";
    case Demo_Event_Type::Input: return "input";
    case Demo_Event_Type::State: return "state";
    case Demo_Event_Type::Keyframe: return "keyframe";
    case Demo_Event_Type::Creations: return "creations";
    case Demo_Event_Type::Record: return "record";
    case Demo_Event_Type::Respawn: return "respawn";
    }
    return "unknown";
}

// Records keep their type, adjust_tick and the payload up to its last non-zero byte.
static void encode_record(const Net_Message &m, std::string &out) {
    // The layout is type byte, adjust_tick byte, length byte, then the payload bytes. Example: a
    // payload whose last non-zero byte is its fifth is written with length 5 and those five bytes.
    out.push_back((char)m.type);
    out.push_back((char)m.adjust_tick);
    size_t n = sizeof(m.payload.bytes);
    while (n > 0 && m.payload.bytes[n - 1] == 0) n--;
    out.push_back((char)n);
    out.append((const char *)m.payload.bytes, n);
}

// Reverses encode_record. adjust_tick is read as s8, so negative adjustments come back with their
// sign.
static bool decode_record(Demo_Reader_Bytes &in, Net_Message &m) {
    u8 type = 0, n = 0;
    s8 adjust = 0;
    if (!in.take(&type, 1) || !in.take(&adjust, 1) || !in.take(&n, 1)) return false;
    // A length beyond the payload's capacity cannot come from encode_record, so it counts as
    // damage.
    if (n > sizeof(m.payload.bytes)) return in.failed = true, false;
    // Resetting the message zero-fills the payload, which restores the trailing zeros that
    // encode_record trimmed.
    m = Net_Message{};
    m.type = (Net_Message_Type)type;
    m.adjust_tick = adjust;
    return in.take(m.payload.bytes, n);
}

// One event at `in`; Tick events move cursor.tick and are not returned. False at the end of
// the bytes or on damage (in.failed tells which).
static bool decode_event(Demo_Reader_Bytes &in, Demo_Cursor &cursor, Demo_Event &event) {
    // The loop exists because Tick events are consumed silently: after one, decoding goes straight
    // on to the next tag.
    for (;;) {
        // Ending exactly at a boundary between events is the normal end of a block; `failed` stays
        // false, which tells callers this is no damage.
        if (in.at == in.size) return false;
        u8 tag = 0;
        // This take cannot fail, since at least one byte remains.
        in.take(&tag, 1);
        event.type = (Demo_Event_Type)tag;
        // Every event is stamped with the cursor's tick as it stands after all earlier Tick
        // events.
        event.tick = cursor.tick;
        switch (event.type) {
        case Demo_Event_Type::Tick: {
            u64 delta = 0;
            if (!take_varint(in, &delta)) return false;
            // at_tick writes a Tick only for a strictly later tick, so a zero delta cannot come
            // from the writer. The second test rejects a delta that would wrap the tick.
            if (delta == 0 || cursor.tick + delta < cursor.tick) return in.failed = true, false;
            cursor.tick += delta;
            continue;
        }
        case Demo_Event_Type::Join:
        case Demo_Event_Type::Respawn:
            if (!take_player_id(in, &event.player_id)) return false;
            // Join and Respawn share one layout: a varint id followed by the raw bytes of a
            // Vector3.
            return in.take(&event.position, sizeof(Vector3));
        case Demo_Event_Type::Leave: return take_player_id(in, &event.player_id);
        case Demo_Event_Type::Input: {
            u8 parts = 0;
            if (!take_player_id(in, &event.player_id) || !in.take(&parts, 1)) return false;
            if (parts == 0 || (parts & ~INPUT_ALL)) return in.failed = true, false;
            // Inputs are deltas. Parts the parts byte leaves out keep the value this cursor last
            // decoded for the same player.
            Player_Input input = cursor.last_input[event.player_id];
            if (parts & INPUT_FLAGS) in.take(&input.flags, 1);
            if (parts & INPUT_VIEW_X) in.take(&input.delta_view.x, 4);
            if (parts & INPUT_VIEW_Y) in.take(&input.delta_view.y, 4);
            if (parts & INPUT_AGE) {
                u64 age = 0;
                if (!take_varint(in, &age)) return false;
                // An age past the current tick would put the input before tick 0. Example: at
                // cursor tick 1000, an age of 3 gives input.tick 997.
                if (age > cursor.tick) return in.failed = true, false;
                input.tick = cursor.tick - age;
            }
            // Catches short reads of the flag and view bytes above, which set only in.failed.
            if (in.failed) return false;
            // The player's last input is updated only after the whole event decoded, so a damaged
            // event leaves the delta base unchanged.
            cursor.last_input[event.player_id] = input;
            event.input = input;
            return true;
        }
        case Demo_Event_Type::State:
            if (!take_player_id(in, &event.player_id)) return false;
            // A State event carries only the 4-byte digest that demo_write_state computed; the
            // full state is in the latest Keyframe.
            return in.take(&event.digest, 4);
        case Demo_Event_Type::Keyframe:
            event.state = {};
            // A keyframe is the full state in field-table order, and the player id is taken from
            // inside it rather than written separately.
            if (!decode_fields(type_info_of<Net_Message_Player_State>(), &event.state, in)) return false;
            event.player_id = event.state.player_id;
            return true;
        // A Creations event is its tag byte alone.
        case Demo_Event_Type::Creations: return true;
        case Demo_Event_Type::Record: return decode_record(in, event.record);
        }
        // An unknown tag ends the whole demo as damaged, because the size of what follows it
        // cannot be known.
        return in.failed = true, false;
    }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Writer
// ---------------------------------------------------------------------------------------------

// Events are packed with zlib (fast level): tags, ids and inputs shrink by half; the digests
// do not.
static std::string pack(const std::string &raw, int level) {
    // The payload is the u32 unpacked size followed by one zlib stream, which is the layout unpack
    // expects. compressBound gives the worst-case size, and compress2 overwrites packed_size with
    // the real length.
    uLongf packed_size = compressBound((uLong)raw.size());
    std::string payload;
    put_u32(payload, (u32)raw.size());
    payload.resize(4 + packed_size);
    compress2((Bytef *)payload.data() + 4, &packed_size, (const Bytef *)raw.data(), (uLong)raw.size(), level);
    payload.resize(4 + packed_size);
    return payload;
}

// The writer thread: packs each block it is handed (Huffman coding only: most of an event
// block is state digests, which never repeat, so looking for repeats cost a quarter of the
// packing for an eighth of the size) and writes it. One deflate state for the whole demo: a fresh
// one per block cost more than the packing (a quarter of a megabyte allocated and cleared).
struct Demo_Write_Thread {
    // The file handle, -1 when none is open. While the thread runs, only that thread writes
    // through it.
    s64 file = -1;
    std::string path;
    std::mutex lock;
    std::condition_variable wake;    // the game thread handed a block over, or stops
    std::condition_variable written; // the queue ran empty
    std::deque<std::string> queue;   // raw event blocks, oldest first
    std::vector<std::string> spare;  // emptied blocks, their memory kept for the game thread
    bool busy = false;               // a block taken from the queue is being written
    bool stop = false;
    std::atomic<bool> failed = false; // a write failed: logged once, nothing more is written
    std::atomic<u64> bytes_written = 0;
    f64 cpu_seconds = 0; // the thread's own, once it stopped
    // Used only on the writer thread, inside pack_events. It is set up lazily, and stream_ready
    // tells the deleter whether deflateEnd is needed.
    z_stream stream{};
    bool stream_ready = false;
    std::thread thread;
};

// Produces the same layout as pack: the raw size, then a zlib stream, because windowBits 15 keeps
// the zlib wrapper. This lets unpack read both. If any zlib step fails, the block goes through
// pack instead.
static std::string pack_events(Demo_Write_Thread &t, const std::string &raw) {
    constexpr int LEVEL = 1;
    if (!t.stream_ready) {
        if (deflateInit2(&t.stream, LEVEL, Z_DEFLATED, 15, 8, Z_HUFFMAN_ONLY) != Z_OK) return pack(raw, LEVEL);
        t.stream_ready = true;
    }
    z_stream &z = t.stream;
    // The reset makes every block a stream of its own that can be unpacked alone, while keeping
    // the state's allocated memory.
    if (deflateReset(&z) != Z_OK) return pack(raw, LEVEL);
    std::string payload;
    put_u32(payload, (u32)raw.size());
    // deflateBound sizes the output buffer for the worst case, so a single deflate call with
    // Z_FINISH must reach Z_STREAM_END.
    payload.resize(4 + deflateBound(&z, (uLong)raw.size()));
    z.next_in = (Bytef *)raw.data();
    z.avail_in = (uInt)raw.size();
    z.next_out = (Bytef *)payload.data() + 4;
    z.avail_out = (uInt)(payload.size() - 4);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return pack(raw, LEVEL);
    // total_out counts from the last reset, so it is exactly this block's packed length.
    payload.resize(4 + z.total_out);
    return payload;
}

// Frames a block as a kind byte, a u32 payload size, and a u32 CRC over the kind and payload,
// followed by the payload. That is 9 bytes before the payload, matching the reserve and
// read_demo's parse. The game thread calls this only before the writer thread starts or after it
// has been joined.
static void write_block(Demo_Write_Thread &t, char kind, const std::string &payload) {
    // Once the file is closed or a write has failed, every later block is dropped.
    if (t.file < 0 || t.failed) return;
    std::string framed;
    framed.reserve(payload.size() + 9);
    framed.push_back(kind);
    put_u32(framed, (u32)payload.size());
    u32 c = crc(&kind, 1);
    c = crc(payload.data(), payload.size(), c);
    put_u32(framed, c);
    framed += payload;
    // One write per block: a recorder killed between two blocks leaves only whole ones.
    if (!platform_write_checked(t.file, framed.data(), framed.size())) {
        log_error("Could not write to the demo \"%s\" (disk full?); recording stops here.", t.path.c_str());
        // Setting failed makes demo_writer_is_open false, so the game thread stops recording
        // events from here on.
        t.failed = true;
        return;
    }
    t.bytes_written += framed.size();
}

// Holds the lock only while waiting and while moving blocks between lists. Packing and writing
// happen unlocked, so the game thread can queue more blocks meanwhile.
static void write_thread_run(Demo_Write_Thread *t) {
    std::unique_lock<std::mutex> hold(t->lock);
    for (;;) {
        t->wake.wait(hold, [&] { return t->stop || !t->queue.empty(); });
        // The loop ends only when the queue is empty, so a stop request still drains every block
        // that was already handed over.
        if (t->queue.empty()) break; // stopping, everything written
        std::string raw = std::move(t->queue.front());
        t->queue.pop_front();
        // busy covers the window in which the queue is empty but a block is still being written;
        // demo_writer_sync waits for both conditions.
        t->busy = true;
        hold.unlock();
        write_block(*t, 'T', pack_events(*t, raw));
        // clear keeps the string's capacity, so the block returned to spare can be reused by
        // hand_over_block without reallocating.
        raw.clear();
        hold.lock();
        t->busy = false;
        t->spare.push_back(std::move(raw));
        // Wakes demo_writer_sync when the queue empties, once busy has been cleared under the
        // lock.
        if (t->queue.empty()) t->written.notify_all();
    }
    // The CPU time is read on the writer thread itself, so it is that thread's own time. It is
    // stored before the thread ends, and demo_writer_thread_seconds reads it only after the join.
    t->cpu_seconds = platform_thread_cpu_seconds();
}

// The joinable check makes a second call harmless, as happens when the deleter runs after
// demo_writer_close. stop is set under the lock so the waiting predicate cannot miss it.
static void stop_write_thread(Demo_Write_Thread *t) {
    if (t->thread.joinable()) {
        {
            std::lock_guard<std::mutex> hold(t->lock);
            t->stop = true;
        }
        t->wake.notify_all();
        t->thread.join();
    }
}

// Clears the writer but keeps format_version, which the caller sets beforehand to choose the
// digest scheme. On any failure w.file stays -1, so every later write call does nothing.
bool demo_writer_open(Demo_Writer &w, const std::string &path, const Demo_Header &header,
                      const std::vector<Serialized_Entity> &level_files) {
    u32 version = w.format_version;
    w = Demo_Writer{};
    w.format_version = version;
    w.path = path;
    s64 file = platform_open_exclusive_file(path.c_str());
    if (file < 0) {
        log_error("Could not create the demo \"%s\" (no such directory, no permission, or in use by another "
                  "recorder); not recording.",
                  path.c_str());
        return false;
    }
    // The deleter stops the thread, frees the deflate state, and closes the file unless
    // demo_writer_close already did and set t->file to -1.
    w.thread = std::shared_ptr<Demo_Write_Thread>(new Demo_Write_Thread, [](Demo_Write_Thread *t) {
        stop_write_thread(t);
        if (t->stream_ready) deflateEnd(&t->stream);
        if (t->file >= 0) platform_close(t->file);
        delete t;
    });
    Demo_Write_Thread &t = *w.thread;
    t.file = file;
    t.path = path;
    std::string fields;
    // The header is the magic, the u32 format version, the u32 field size, the fields, and a CRC
    // over the fields alone; read_demo parses exactly this.
    encode_fields(type_info_of<Demo_Header>(), &header, fields);
    std::string head((const char *)DEMO_MAGIC, sizeof(DEMO_MAGIC));
    put_u32(head, w.format_version);
    put_u32(head, (u32)fields.size());
    head += fields;
    put_u32(head, crc(fields.data(), fields.size()));
    if (!platform_write_checked(file, head.data(), head.size())) {
        log_error("Could not write to the demo \"%s\"; not recording.", path.c_str());
        w.thread.reset();
        return false;
    }
    t.bytes_written = head.size();

    std::string text;
    // The level block holds a varint file count, then for each file a varint name length, the
    // name, a varint data length, and the data. It is packed at level 6, unlike the level-1 event
    // blocks.
    put_varint(text, level_files.size());
    for (const Serialized_Entity &f : level_files) {
        put_varint(text, f.name.size());
        text += f.name;
        put_varint(text, f.data.size());
        text += f.data;
    }
    // The level block is written on this thread before the writer thread exists, so it is always
    // the first block, which read_demo requires.
    write_block(t, 'L', pack(text, 6));
    if (t.failed) {
        w.thread.reset();
        return false;
    }
    // w.file is set only once everything has succeeded, so demo_writer_is_open stays false on
    // every failure path above.
    w.file = file;
    // Tick deltas are counted from the start tick, matching the reader's cursor, which also begins
    // at header.start_tick.
    w.tick = w.block_start_tick = header.start_tick;
    w.block.reserve(DEMO_FLUSH_BYTES + 4096);
    // The thread starts last, after the file and stream fields it reads are set up.
    t.thread = std::thread(write_thread_run, &t);
    return true;
}

// A writer counts as open only when it has a file and a thread and no write has failed.
bool demo_writer_is_open(const Demo_Writer &w) { return w.file >= 0 && w.thread && !w.thread->failed; }

// Emits a Tick event carrying the gap to the new tick. Example: with w.tick at 100, an event at
// 103 writes the Tick tag and the varint 3.
static void at_tick(Demo_Writer &w, u64 tick) {
    // Events arrive in tick order; one from an earlier tick (never expected) joins the current.
    if (tick <= w.tick) return;
    w.block.push_back((char)Demo_Event_Type::Tick);
    put_varint(w.block, tick - w.tick);
    w.tick = tick;
}

// After a join, the player's next input is encoded against the zero input and its next state
// becomes a keyframe.
static void forget_player(Demo_Writer &w, u16 player_id) {
    if (player_id < w.has_input.size()) w.has_input[player_id] = 0;
    if (player_id < w.last_keyframe.size()) w.last_keyframe[player_id] = DEMO_NO_KEYFRAME;
}

void demo_write_join(Demo_Writer &w, u64 tick, u16 player_id, Vector3 position) {
    if (!demo_writer_is_open(w)) return;
    at_tick(w, tick);
    w.block.push_back((char)Demo_Event_Type::Join);
    put_varint(w.block, player_id);
    w.block.append((const char *)&position, sizeof(position));
    // Forgetting comes after the Join bytes; a Respawn keeps both the input and the keyframe
    // history.
    forget_player(w, player_id);
}

void demo_write_respawn(Demo_Writer &w, u64 tick, u16 player_id, Vector3 position) {
    if (!demo_writer_is_open(w)) return;
    at_tick(w, tick);
    w.block.push_back((char)Demo_Event_Type::Respawn);
    put_varint(w.block, player_id);
    w.block.append((const char *)&position, sizeof(position));
}

void demo_write_leave(Demo_Writer &w, u64 tick, u16 player_id) {
    if (!demo_writer_is_open(w)) return;
    at_tick(w, tick);
    w.block.push_back((char)Demo_Event_Type::Leave);
    put_varint(w.block, player_id);
}

// has_input and last_input grow together, so both can be indexed by any id below has_input.size().
void demo_write_input(Demo_Writer &w, u64 tick, u16 player_id, const Player_Input &input) {
    if (!demo_writer_is_open(w)) return;
    if (player_id >= w.has_input.size()) {
        w.has_input.resize((size_t)player_id + 1, 0);
        w.last_input.resize((size_t)player_id + 1);
    }
    bool had = w.has_input[player_id] != 0;
    Player_Input previous = had ? w.last_input[player_id] : Player_Input{};
    u8 parts = 0;
    if (previous.flags != input.flags) parts |= INPUT_FLAGS;
    // Comparing bytes rather than floats counts -0.0 against 0.0, and any NaN bit change, as a
    // change, so the reader rebuilds the exact bits.
    if (memcmp(&previous.delta_view.x, &input.delta_view.x, 4) != 0) parts |= INPUT_VIEW_X;
    if (memcmp(&previous.delta_view.y, &input.delta_view.y, 4) != 0) parts |= INPUT_VIEW_Y;
    if (previous.tick != input.tick) parts |= INPUT_AGE;
    // An input that matches the previous one for this player writes nothing, and the reader keeps
    // the previous input.
    if (had && parts == 0) return;
    // A player's first input still needs an event, even when it equals the zero input, so it
    // carries at least its flags.
    if (parts == 0) parts = INPUT_FLAGS;
    // An input from a later tick than the one it is used in cannot happen; keep it as it is now.
    Player_Input kept = input;
    if (kept.tick > tick) kept.tick = tick, parts |= INPUT_AGE;
    at_tick(w, tick);
    w.block.push_back((char)Demo_Event_Type::Input);
    put_varint(w.block, player_id);
    w.block.push_back((char)parts);
    if (parts & INPUT_FLAGS) w.block.push_back((char)kept.flags);
    if (parts & INPUT_VIEW_X) w.block.append((const char *)&kept.delta_view.x, 4);
    if (parts & INPUT_VIEW_Y) w.block.append((const char *)&kept.delta_view.y, 4);
    // The age is always at least 0 after the clamp above. Example: at tick 500, an input from tick
    // 498 writes age 2.
    if (parts & INPUT_AGE) put_varint(w.block, tick - kept.tick);
    w.last_input[player_id] = kept;
    w.has_input[player_id] = 1;
}

// Each player gets a full keyframe on its first state and whenever DEMO_KEYFRAME_TICKS have passed
// since its last one. Every other state is written as just a digest.
void demo_write_state(Demo_Writer &w, const Net_Message_Player_State &state) {
    if (!demo_writer_is_open(w)) return;
    at_tick(w, state.tick);
    if (state.player_id >= w.last_keyframe.size()) w.last_keyframe.resize((size_t)state.player_id + 1, DEMO_NO_KEYFRAME);
    u64 &keyframe = w.last_keyframe[state.player_id];
    if (keyframe == DEMO_NO_KEYFRAME || state.tick - keyframe >= DEMO_KEYFRAME_TICKS) {
        w.block.push_back((char)Demo_Event_Type::Keyframe);
        encode_fields(type_info_of<Net_Message_Player_State>(), &state, w.block);
        keyframe = state.tick;
        return;
    }
    w.block.push_back((char)Demo_Event_Type::State);
    put_varint(w.block, state.player_id);
    // The digest scheme follows the demo's format_version, which is the same value the reader
    // passes when it checks a State event.
    u32 digest = demo_state_digest(state, w.format_version);
    w.block.append((const char *)&digest, 4);
}

// Only the tag and its tick are recorded.
void demo_write_creations(Demo_Writer &w, u64 tick) {
    if (!demo_writer_is_open(w)) return;
    at_tick(w, tick);
    w.block.push_back((char)Demo_Event_Type::Creations);
}

void demo_write_record(Demo_Writer &w, u64 tick, const Net_Message &record) {
    if (!demo_writer_is_open(w)) return;
    at_tick(w, tick);
    w.block.push_back((char)Demo_Event_Type::Record);
    encode_record(record, w.block);
}

// The game thread's part of a block: a swap under the lock; the writer thread packs and writes.
static void hand_over_block(Demo_Writer &w) {
    if (w.block.empty() || !w.thread) return;
    Demo_Write_Thread &t = *w.thread;
    std::string next;
    {
        std::lock_guard<std::mutex> hold(t.lock);
        t.queue.push_back(std::move(w.block));
        if (!t.spare.empty()) {
            next = std::move(t.spare.back());
            t.spare.pop_back();
        }
    }
    // The notify happens after the lock is released, so the woken thread does not immediately
    // block on it.
    t.wake.notify_one();
    // A block that had no spare gets the same reserve as at open.
    if (next.capacity() == 0) next.reserve(DEMO_FLUSH_BYTES + 4096);
    w.block = std::move(next);
    w.block_start_tick = w.tick;
}

void demo_writer_end_tick(Demo_Writer &w, u64 tick) {
    if (!demo_writer_is_open(w)) return;
    // A block is handed over once DEMO_FLUSH_TICKS have passed since it began or once it has
    // reached DEMO_FLUSH_BYTES, whichever comes first.
    if (tick >= w.block_start_tick + DEMO_FLUSH_TICKS || w.block.size() >= DEMO_FLUSH_BYTES) {
        hand_over_block(w);
        // This overrides the w.tick that hand_over_block stored, so the next block counts from the
        // tick that just ended.
        w.block_start_tick = tick;
    }
}

// Blocks until every block handed over so far has been written. It returns at once when the thread
// has been joined, since nothing would notify after that.
void demo_writer_sync(Demo_Writer &w) {
    if (!w.thread) return;
    Demo_Write_Thread &t = *w.thread;
    std::unique_lock<std::mutex> hold(t.lock);
    t.written.wait(hold, [&] { return (t.queue.empty() && !t.busy) || !t.thread.joinable(); });
}

u64 demo_writer_bytes(const Demo_Writer &w) { return w.thread ? w.thread->bytes_written.load() : 0; }

// Returns the writer thread's CPU time, which is known only after the thread has stopped; before
// that it returns 0.
f64 demo_writer_thread_seconds(const Demo_Writer &w) {
    return w.thread && !w.thread->thread.joinable() ? w.thread->cpu_seconds : 0;
}

// The order matters: queue the last block, stop the thread so it drains the queue, then write the
// end mark directly, so 'E' is always the final block.
void demo_writer_close(Demo_Writer &w, u64 last_tick) {
    if (w.file < 0 || !w.thread) return;
    hand_over_block(w);
    Demo_Write_Thread &t = *w.thread;
    stop_write_thread(&t); // writes every block handed over first
    std::string end;
    // The end mark is never earlier than the last tick written, because check_events rejects an
    // end mark that lies before the last event.
    put_varint(end, std::max(last_tick, w.tick));
    write_block(t, 'E', end);
    platform_close(t.file);
    // Clearing t.file stops the deleter from closing the file a second time. w.thread stays, so
    // the byte count and thread time can still be read.
    t.file = -1;
    w.file = -1;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Reader
// ---------------------------------------------------------------------------------------------

static Demo_Error fail(std::string *message, Demo_Error error, std::string text) {
    if (message) *message = std::move(text);
    return error;
}

// A packed payload: u32 unpacked size, then zlib. Appends to `out`; false when it is damaged.
static bool unpack(const u8 *payload, size_t size, u32 limit, std::string &out) {
    Demo_Reader_Bytes in{payload, size};
    u32 raw_size = 0;
    if (!in.take(&raw_size, 4) || raw_size > limit) return false;
    size_t at = out.size();
    out.resize(at + raw_size);
    uLongf unpacked = raw_size;
    // After the size take succeeds, size is at least 4, so `size - 4` cannot wrap.
    int z = uncompress((Bytef *)out.data() + at, &unpacked, payload + 4, (uLong)(size - 4));
    // The block must unpack to exactly the size it declares, neither more nor less.
    return z == Z_OK && unpacked == raw_size;
}

// Parses the layout demo_writer_open wrote. Its limits keep a damaged block from allocating beyond
// DEMO_MAX_LEVEL_BYTES or ENTITY_FILE_MAX_ID files.
static Demo_Error read_level(Demo &demo, const u8 *payload, size_t size, std::string *message) {
    std::string text;
    if (!unpack(payload, size, DEMO_MAX_LEVEL_BYTES, text))
        return fail(message, Demo_Error::Damaged, "its level block does not unpack");
    Demo_Reader_Bytes t{(const u8 *)text.data(), text.size()};
    u64 count = 0;
    if (!take_varint(t, &count) || count > ENTITY_FILE_MAX_ID)
        return fail(message, Demo_Error::Damaged, "its level block is damaged (file count)");
    for (u64 i = 0; i < count; i++) {
        Serialized_Entity file;
        u64 n = 0;
        // Each length is checked against the bytes left before anything is copied.
        if (!take_varint(t, &n) || n > t.size - t.at) break;
        file.name.assign(text.data() + t.at, n);
        t.at += n;
        if (!take_varint(t, &n) || n > t.size - t.at) break;
        file.data.assign(text.data() + t.at, n);
        t.at += n;
        demo.level_files.push_back(std::move(file));
    }
    // A break above leaves fewer files than the count says, and leftover bytes mean damage too;
    // both end up here.
    if (demo.level_files.size() != count || t.failed || t.at != t.size)
        return fail(message, Demo_Error::Damaged, "its level block is damaged (a file runs past its end)");
    return Demo_Error::None;
}

// Decodes every event once, so a demo that reads is one whose events all decode.
static Demo_Error check_events(Demo &demo, std::string *message) {
    Demo_Cursor cursor;
    // Starts from the same tick as demo_cursor_start, so the ticks seen here match those a
    // playback cursor sees.
    cursor.tick = demo.header.start_tick;
    Demo_Event event;
    for (size_t b = 0; b < demo.event_blocks.size(); b++) {
        const Demo::Block &block = demo.event_blocks[b];
        Demo_Reader_Bytes in{(const u8 *)demo.events.data() + block.offset, block.size};
        while (decode_event(in, cursor, event)) {
            demo.event_count++;
            // Players are listed in the order of their first Join, each once, even if they join
            // again.
            if (event.type == Demo_Event_Type::Join &&
                std::find(demo.players.begin(), demo.players.end(), event.player_id) == demo.players.end())
                demo.players.push_back(event.player_id);
        }
        if (in.failed)
            return fail(message, Demo_Error::Damaged,
                        format_string("event block %zu is damaged at byte %zu of %zu", b + 1, in.at, in.size));
    }
    // A demo without an end mark ends one tick after its last event: a last Tick reaching 5000
    // gives last_tick 5001.
    if (!demo.ended) demo.last_tick = cursor.tick + 1;
    else if (demo.last_tick < cursor.tick)
        return fail(message, Demo_Error::Damaged, "its end mark lies before its last event");
    return Demo_Error::None;
}

// Checks the header first, then blocks in order. It requires a level block first, at most one
// level, and nothing after the end mark, and finally decodes every event. demo is reset first, so
// a failed read never leaves a partly filled demo behind.
Demo_Error read_demo(std::string_view bytes, Demo &demo, std::string *message) {
    demo = Demo{};
    Demo_Reader_Bytes in{(const u8 *)bytes.data(), bytes.size()};
    u8 magic[8] = {};
    if (!in.take(magic, 8) || memcmp(magic, DEMO_MAGIC, 8) != 0)
        return fail(message, Demo_Error::Foreign, "it is not a demo (no \"MORVDEMO\" at its start)");
    u32 version = 0, fields_size = 0, fields_crc = 0;
    if (!in.take(&version, 4)) return fail(message, Demo_Error::Truncated, "it ends inside its header");
    // A newer version is reported as such rather than as damage, so the user learns that a newer
    // program is needed.
    if (version > DEMO_FORMAT_VERSION)
        return fail(message, Demo_Error::Newer_Version,
                    format_string("it was made by a newer program (demo format %u; this one reads up to %u)", version,
                                  DEMO_FORMAT_VERSION));
    if (version == 0) return fail(message, Demo_Error::Damaged, "its header is damaged (format version 0)");
    demo.format_version = version;
    if (!in.take(&fields_size, 4)) return fail(message, Demo_Error::Truncated, "it ends inside its header");
    // A header field size above 4096 is rejected before the length check, as no header encodes to
    // that much.
    if (fields_size > 4096) return fail(message, Demo_Error::Damaged, "its header is damaged (impossible size)");
    // This check covers both the fields and their CRC, so the take of the CRC below cannot fail.
    if (in.size - in.at < (size_t)fields_size + 4) return fail(message, Demo_Error::Truncated, "it ends inside its header");
    const u8 *fields = in.data + in.at;
    in.at += fields_size;
    in.take(&fields_crc, 4);
    if (checksum_wrong(crc(fields, fields_size), fields_crc))
        return fail(message, Demo_Error::Damaged, "its header is damaged (checksum)");
    Demo_Reader_Bytes header_bytes{fields, fields_size};
    // Every byte of the field area must be consumed, so extra or missing header fields count as
    // damage.
    if (!decode_fields(type_info_of<Demo_Header>(), &demo.header, header_bytes) || header_bytes.at != fields_size)
        return fail(message, Demo_Error::Damaged, "its header is damaged (fields)");
    if (demo.header.tick_rate != DEMO_TICK_RATE)
        return fail(message, Demo_Error::Damaged,
                    format_string("it was recorded at %u ticks a second; this program runs %u", demo.header.tick_rate,
                                  DEMO_TICK_RATE));
    // Only roles up to Client are valid.
    if ((u8)demo.header.role > (u8)Demo_Role::Client)
        return fail(message, Demo_Error::Damaged, "its header is damaged (role)");

    bool have_level = false;
    u64 block_number = 0;
    // Each block is the 9-byte frame from write_block followed by its payload.
    while (in.at < in.size) {
        block_number++;
        if (demo.ended) return fail(message, Demo_Error::Damaged, "it goes on after its end mark");
        u8 kind = 0;
        u32 size = 0, block_crc = 0;
        if (!in.take(&kind, 1) || !in.take(&size, 4) || !in.take(&block_crc, 4))
            return fail(message, Demo_Error::Truncated,
                        format_string("it is cut short inside block %llu (byte %zu)", (unsigned long long)block_number,
                                      in.size));
        if (size > DEMO_MAX_BLOCK_BYTES)
            return fail(message, Demo_Error::Damaged,
                        format_string("block %llu is damaged (impossible size)", (unsigned long long)block_number));
        if (in.size - in.at < size)
            return fail(message, Demo_Error::Truncated,
                        format_string("it is cut short inside block %llu (byte %zu)", (unsigned long long)block_number,
                                      in.size));
        const u8 *payload = in.data + in.at;
        in.at += size;
        // The CRC covers the kind byte and the payload, as write_block computed it.
        if (checksum_wrong(crc(payload, size, crc(&kind, 1)), block_crc))
            return fail(message, Demo_Error::Damaged,
                        format_string("block %llu is damaged (checksum)", (unsigned long long)block_number));
        // Any block before the level is refused, including an end mark.
        if (!have_level && kind != 'L')
            return fail(message, Demo_Error::Damaged, "it does not start with its level");
        switch (kind) {
        case 'L': {
            if (have_level) return fail(message, Demo_Error::Damaged, "it holds two levels");
            Demo_Error e = read_level(demo, payload, size, message);
            if (e != Demo_Error::None) return e;
            have_level = true;
            break;
        }
        // Event blocks are unpacked end to end into demo.events, and each one's offset and size is
        // recorded so that decoding restarts at every block's start.
        case 'T': {
            size_t at = demo.events.size();
            if (!unpack(payload, size, DEMO_MAX_BLOCK_BYTES, demo.events))
                return fail(message, Demo_Error::Damaged,
                            format_string("block %llu does not unpack", (unsigned long long)block_number));
            demo.event_blocks.push_back({at, demo.events.size() - at});
            break;
        }
        case 'E': {
            Demo_Reader_Bytes end{payload, size};
            // The end mark is a single varint last tick that must fill its whole block.
            if (!take_varint(end, &demo.last_tick) || end.at != size)
                return fail(message, Demo_Error::Damaged, "its end mark is damaged");
            demo.ended = true;
            break;
        }
        default:
            return fail(message, Demo_Error::Damaged,
                        format_string("block %llu is of no known kind", (unsigned long long)block_number));
        }
    }
    if (!have_level) return fail(message, Demo_Error::Truncated, "it ends before its level");
    return check_events(demo, message);
}

// Reads the whole file into memory and parses it with read_demo.
Demo_Error read_demo_file(const std::string &path, Demo &demo, std::string *message) {
    std::vector<u8> bytes;
    if (!platform_read_file(path.c_str(), &bytes)) {
        demo = Demo{};
        return fail(message, Demo_Error::Cannot_Open, "it cannot be read (no such file, or no permission)");
    }
    return read_demo(std::string_view((const char *)bytes.data(), bytes.size()), demo, message);
}

// Places the cursor before the first event, at the demo's start tick.
void demo_cursor_start(const Demo &demo, Demo_Cursor &cursor) {
    cursor = Demo_Cursor{};
    cursor.tick = demo.header.start_tick;
}

// Resumes at the cursor's block and byte offset, and moves to the next block when one ends. Tick
// events advance cursor.tick along the way.
bool demo_next_event(const Demo &demo, Demo_Cursor &cursor, Demo_Event &event) {
    while (cursor.block < demo.event_blocks.size()) {
        const Demo::Block &block = demo.event_blocks[cursor.block];
        Demo_Reader_Bytes in{(const u8 *)demo.events.data() + block.offset, block.size, cursor.offset};
        bool got = decode_event(in, cursor, event);
        cursor.offset = in.at;
        if (got) return true;
        if (in.failed) return false; // read_demo has seen every byte: only a demo it refused
        cursor.block++;
        cursor.offset = 0;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Digests and the level hash
// ---------------------------------------------------------------------------------------------

// Bits of the 32-bit digest per field; tick and player_id travel beside it. Position and
// velocity get the most: a broken step shows there first.
struct Digest_Part {
    // field names a top-level field of Net_Message_Player_State, which field_index looks up.
    const char *field;
    u32 bits;
};
// Parts fill the digest from bit 0 in this order: position takes bits 0-5, rotation 6-8, direction
// 9-11, velocity 12-17, external_velocity 18-21, yaw 22-24, pitch 25-27 and input 28-31.
static constexpr Digest_Part DIGEST_PARTS[] = {{"position", 6}, {"rotation", 3}, {"direction", 3},
                                           {"velocity", 6}, {"external_velocity", 4}, {"yaw", 3},
                                           {"pitch", 3},    {"input", 4}};
// The widths must add up to exactly the 32 bits of the digest.
static_assert([] {
    u32 sum = 0;
    for (const Digest_Part &p : DIGEST_PARTS) sum += p.bits;
    return sum == 32;
}());

// Where each top-level field of a state lies in its encoded bytes (no strings: fixed sizes).
struct Field_Range {
    size_t offset = 0, size = 0;
};
// Built once by encoding each top-level field alone from a default state. Because every field has
// a fixed size, these offsets hold for every state's encoding.
static const std::vector<Field_Range> &state_field_ranges() {
    static const std::vector<Field_Range> ranges = [] {
        const Type_Info *type = type_info_of<Net_Message_Player_State>();
        std::vector<Field_Range> r;
        Net_Message_Player_State s;
        size_t at = 0;
        for (u32 i = 0; i < type->field_count; i++) {
            // A copy of the type narrowed to one field, so encode_fields writes just that field.
            Type_Info one = *type;
            one.fields = &type->fields[i];
            one.field_count = 1;
            std::string bytes;
            encode_fields(&one, &s, bytes);
            r.push_back({at, bytes.size()});
            at += bytes.size();
        }
        return r;
    }();
    return ranges;
}

// The field's index is its position in the table, found by pointer difference.
static u32 field_index(const char *name) {
    const Type_Info *type = type_info_of<Net_Message_Player_State>();
    const Field_Info *f = find_field(type, name);
    MORVANE_ASSERT(f, "a digest part names a field of the state");
    return (u32)(f - type->fields);
}

// The bytes a field encodes to are its numbers' bytes in order: where they lie in the struct
// (padding left out, neighbours joined), so a digest reads the state in place.
static void collect_number_ranges(const Type_Info *type, size_t base, std::vector<Field_Range> &out) {
    for (u32 i = 0; i < type->field_count; i++) {
        const Field_Info &f = type->fields[i];
        if (f.type->kind == Type_Kind::Struct) {
            collect_number_ranges(f.type, base + f.offset, out);
            continue;
        }
        MORVANE_ASSERT(f.type->kind != Type_Kind::String, "a digested state holds numbers only");
        if (!out.empty() && out.back().offset + out.back().size == base + f.offset) out.back().size += f.type->size;
        else out.push_back({base + f.offset, f.type->size});
    }
}

// Version 1: per field the CRC-32 of its numbers' bytes, read in place.
static u32 crc_state_digest(const Net_Message_Player_State &state) {
    static const std::vector<std::vector<Field_Range>> parts = [] {
        const Type_Info *type = type_info_of<Net_Message_Player_State>();
        std::vector<std::vector<Field_Range>> v;
        for (const Digest_Part &part : DIGEST_PARTS) {
            Type_Info one = *type;
            one.fields = &type->fields[field_index(part.field)];
            one.field_count = 1;
            v.emplace_back();
            collect_number_ranges(&one, 0, v.back());
        }
        return v;
    }();
    const u8 *bytes = (const u8 *)&state;
    u32 digest = 0, shift = 0;
    for (size_t i = 0; i < std::size(DIGEST_PARTS); i++) {
        u32 c = 0;
        // One CRC runs across all ranges of a part, as if they were one contiguous buffer.
        for (const Field_Range &r : parts[i]) c = crc(bytes + r.offset, r.size, c);
        u32 bits = DIGEST_PARTS[i].bits;
        // The low `bits` bits of each part's CRC go into that part's slot in the digest.
        digest |= (c & ((1u << bits) - 1)) << shift;
        shift += bits;
    }
    return digest;
}

// Version 2: a multiply-xor over the field's 32-bit words, its top bits kept. A product's top
// bits depend on every bit below them, so one flipped bit anywhere in a field shows.
static u64 mix_words(u64 h, const void *words, size_t count) {
    for (size_t i = 0; i < count; i++) {
        u32 w;
        // Reading through memcpy allows unaligned input.
        memcpy(&w, (const u8 *)words + 4 * i, 4);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    }
    return h;
}

static u32 mix_state_digest(const Net_Message_Player_State &s) {
    // The input's numbers without its padding: tick (two words), flags, the view change.
    u32 input[5];
    // The input's tick fills two words, flags is widened to a word, and delta_view fills the last
    // two; padding never enters the digest.
    memcpy(input, &s.input.tick, 8);
    input[2] = (u32)s.input.flags;
    memcpy(input + 3, &s.input.delta_view, 8);
    // These sizes fix the word counts passed below: 3 for a Vector3, 4 for a Quaternion, 2 for a
    // Vector2.
    static_assert(sizeof(Vector3) == 12 && sizeof(Quaternion) == 16 && sizeof(Vector2) == 8);
    const u64 seed = 0x2545F4914F6CDD1Dull;
    // Each field gets its own seed, so two fields with the same bytes still give different hashes.
    const u64 fields[] = {mix_words(seed + 1, &s.position, 3),          mix_words(seed + 2, &s.rotation, 4),
                          mix_words(seed + 3, &s.direction, 3),         mix_words(seed + 4, &s.velocity, 3),
                          mix_words(seed + 5, &s.external_velocity, 3), mix_words(seed + 6, &s.yaw, 1),
                          mix_words(seed + 7, &s.pitch, 1),             mix_words(seed + 8, input, 5)};
    static_assert(std::size(fields) == std::size(DIGEST_PARTS));
    u32 digest = 0, shift = 0;
    for (size_t i = 0; i < std::size(DIGEST_PARTS); i++) {
        u32 bits = DIGEST_PARTS[i].bits;
        // Each part keeps the top `bits` bits of its hash, the bits that depend on all of its
        // input.
        digest |= (u32)(fields[i] >> (64 - bits)) << shift;
        shift += bits;
    }
    return digest;
}

// Format version 1 uses the CRC digest, and every other version uses the multiply-xor digest.
u32 demo_state_digest(const Net_Message_Player_State &state, u32 format_version) {
    return format_version == 1 ? crc_state_digest(state) : mix_state_digest(state);
}

// Lists, in order and separated by commas, the parts whose bit slots differ; a difference in bits
// 12-17 alone gives "velocity". Equal digests return an empty string, though the underlying states
// could still differ.
std::string demo_digest_difference(u32 recorded, u32 simulated) {
    std::string names;
    u32 shift = 0;
    for (const Digest_Part &part : DIGEST_PARTS) {
        u32 mask = ((1u << part.bits) - 1) << shift;
        if ((recorded & mask) != (simulated & mask)) names += (names.empty() ? "" : ", ") + std::string(part.field);
        shift += part.bits;
    }
    return names;
}

// Formats the field types the state uses. %.9g prints enough digits to tell any two f32 values
// apart, and any other type prints "?".
static std::string field_text(const Field_Info &f, const Net_Message_Player_State &s) {
    const u8 *p = (const u8 *)&s + f.offset;
    if (f.type == type_info_of<Vector3>()) {
        const Vector3 &v = *(const Vector3 *)p;
        return format_string("(%.9g, %.9g, %.9g)", (f64)v.x, (f64)v.y, (f64)v.z);
    }
    if (f.type == type_info_of<Quaternion>()) {
        const Quaternion &q = *(const Quaternion *)p;
        return format_string("(%.9g, %.9g, %.9g, %.9g)", (f64)q.x, (f64)q.y, (f64)q.z, (f64)q.w);
    }
    if (f.type == type_info_of<f32>()) return format_string("%.9g", (f64)*(const f32 *)p);
    if (f.type == type_info_of<Player_Input>()) {
        const Player_Input &in = *(const Player_Input *)p;
        return format_string("{tick %llu, flags %u, delta_view (%.9g, %.9g)}", (unsigned long long)in.tick,
                             (unsigned)in.flags, (f64)in.delta_view.x, (f64)in.delta_view.y);
    }
    if (f.type->kind == Type_Kind::Integer && f.type->size == 8) return format_string("%llu", *(const unsigned long long *)p);
    if (f.type->kind == Type_Kind::Integer && f.type->size == 2) return format_string("%u", (unsigned)*(const u16 *)p);
    return "?";
}

// Returns the first top-level field, in table order, whose encoded bytes differ, with both values.
// It returns an empty string when every field matches bit for bit.
std::string demo_state_difference(const Net_Message_Player_State &recorded, const Net_Message_Player_State &simulated) {
    const Type_Info *type = type_info_of<Net_Message_Player_State>();
    for (u32 i = 0; i < type->field_count; i++) {
        const Field_Info &f = type->fields[i];
        // The field's range within the full encoding, taken from state_field_ranges.
        const Field_Range &r = state_field_ranges()[i];
        std::string a, b;
        encode_fields(type, &recorded, a);
        encode_fields(type, &simulated, b);
        if (a.compare(r.offset, r.size, b, r.offset, r.size) != 0)
            return format_string("%s: recorded %s, simulated %s", f.name, field_text(f, recorded).c_str(),
                                 field_text(f, simulated).c_str());
    }
    return {};
}

// The low 32 bits are a running CRC over each file's name, a newline, and its data. The high bits
// hold the total byte count: one file named "a" with 3 data bytes gives 5 << 32 | crc.
u64 demo_level_hash(const std::vector<Serialized_Entity> &files) {
    u32 c = 0;
    u64 size = 0;
    for (const Serialized_Entity &f : files) {
        c = crc(f.name.data(), f.name.size(), c);
        c = crc("\n", 1, c);
        c = crc(f.data.data(), f.data.size(), c);
        size += f.name.size() + 1 + f.data.size();
    }
    return (size << 32) | c;
}
