// demo: the demo file, a match kept as it was played. This module owns the format, its writer
// and its reader; it knows nothing of where the events come from. demo_record feeds the writer
// from a server's or a client's tick, demo_verify and the playback window read it back.
//
// The file (little-endian):
//
//   "MORVDEMO"  u32 format version  u32 header size  header fields  u32 CRC-32 of the fields
//   then blocks, each  u8 kind  u32 payload size  u32 CRC-32 of kind and payload  payload
//
//   kind 'L'  the level at the start: u32 text size, then zlib: count, (name, text) per file
//   kind 'T'  u32 size, then zlib: events one after another, continuing the previous block's
//             tick and inputs
//   kind 'E'  the end mark: the last tick. A file without it was cut short (a killed
//             recorder); every whole block before the cut still reads.
//
// Blocks are written whole with one write each, at least once per 64 ticks, so a recorder that
// is killed keeps everything up to the last second. Events are a tag byte and varints: ticks
// advance by deltas, an input is written only when it changed (and only its changed parts), and
// a player state the server sent is kept as a 32-bit digest, in full every DEMO_KEYFRAME_TICKS.
// The digest depends on the format version: 1 CRC-32s, 2 a multiply-xor over 32-bit words.
//
// The game thread only appends events to a buffer; a writer thread of its own packs each
// second's block and writes it, so neither zlib nor a slow disk lands on the tick.
//
// The reader checks everything before a caller sees anything: a damaged, truncated, foreign or
// newer file is one error with one message, never a crash or a hang. Called by demo_record,
// demo_verify, the playback window, the tests and the fuzz harness.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "game/player.h"
#include "net/messages.h"
#include "world/serialization.h"

constexpr u8 DEMO_MAGIC[8] = {'M', 'O', 'R', 'V', 'D', 'E', 'M', 'O'};
constexpr u32 DEMO_FORMAT_VERSION = 2;
constexpr u32 DEMO_TICK_RATE = 64;
constexpr const char *PROGRAM_VERSION = "0.1";
// A player's state is kept in full this often (when the server sends one); the states between
// are digests.
constexpr u64 DEMO_KEYFRAME_TICKS = 256;
// A block goes to the file once it holds this many ticks (one second) or bytes.
constexpr u64 DEMO_FLUSH_TICKS = 64;
constexpr size_t DEMO_FLUSH_BYTES = 64 * 1024;
// What a reader accepts: no damaged size can make it allocate more than this.
constexpr u32 DEMO_MAX_BLOCK_BYTES = 16u << 20;
constexpr u32 DEMO_MAX_LEVEL_BYTES = 64u << 20;

// Exit codes of --verify and --play.
constexpr int DEMO_EXIT_OK = 0;
constexpr int DEMO_EXIT_DIFFERENT = 1; // the re-simulation disagrees with the recording
constexpr int DEMO_EXIT_BAD_FILE = 2;  // missing, damaged, truncated, foreign or newer

enum class Demo_Role : u8 { Server = 0, Client = 1 };

// The header's fields, written and read through its field table (demo.cpp).
struct Demo_Header {
    std::string program_version = PROGRAM_VERSION;
    u64 level_hash = 0; // demo_level_hash of the level files
    u32 tick_rate = DEMO_TICK_RATE;
    Demo_Role role = Demo_Role::Server;
    u64 start_tick = 0; // events before the first tick delta belong to this tick
    std::string level_name;
};

enum class Demo_Event_Type : u8 {
    Tick = 1,      // never returned by the cursor: it moves the tick
    Join = 2,      // player_id, position (the spawn point the server chose)
    Leave = 3,     // player_id
    Input = 4,     // player_id, input: what this player's tick used from now on
    State = 5,     // player_id, digest of the Player_State the server sent
    Keyframe = 6,  // state: a Player_State the server sent, in full
    Creations = 7, // the entities created so far came into the store before this tick
    Record = 8,    // record: client: a record received from the server; server: a match record sent to all,
                   // or the view a throw was decided with (Input_View)
    Respawn = 9,   // player_id, position: the spawn point the server chose at a new round
};
const char *demo_event_type_name(Demo_Event_Type type);

struct Demo_Event {
    Demo_Event_Type type = Demo_Event_Type::Tick;
    u64 tick = 0;
    u16 player_id = 0;
    Player_Input input;
    Vector3 position;
    u32 digest = 0;
    Net_Message_Player_State state;
    Net_Message record;
};

// ---------------------------------------------------------------------------------------------
// Writer (one thread: the game thread that ticks; it hands whole blocks to its writer thread)
// ---------------------------------------------------------------------------------------------

constexpr u64 DEMO_NO_KEYFRAME = ~0ull;

struct Demo_Writer {
    s64 file = -1;
    std::string path;
    u32 format_version = DEMO_FORMAT_VERSION; // what demo_writer_open writes (1 only for old-file tests)
    std::string block; // events not yet handed to the writer thread
    u64 tick = 0;      // tick of the last event encoded
    u64 block_start_tick = 0;
    // By player id: every state and input the server sends passes here, a hash look-up each
    // was a tenth of the recorder's time.
    std::vector<Player_Input> last_input;
    std::vector<u8> has_input;
    std::vector<u64> last_keyframe; // DEMO_NO_KEYFRAME: none yet
    // The writer thread with its queue, deflate state and the file's errors.
    std::shared_ptr<struct Demo_Write_Thread> thread;
};

// Creates (truncating) the file and writes the header and the level, then starts the writer
// thread. False, logged, when the file cannot be made; the writer then stays closed and every
// write below does nothing.
bool demo_writer_open(Demo_Writer &writer, const std::string &path, const Demo_Header &header,
                      const std::vector<Serialized_Entity> &level_files);
bool demo_writer_is_open(const Demo_Writer &writer);
void demo_write_join(Demo_Writer &writer, u64 tick, u16 player_id, Vector3 position);
void demo_write_leave(Demo_Writer &writer, u64 tick, u16 player_id);
void demo_write_respawn(Demo_Writer &writer, u64 tick, u16 player_id, Vector3 position);
// Writes only what differs from the player's previous input.
void demo_write_input(Demo_Writer &writer, u64 tick, u16 player_id, const Player_Input &input);
// A digest, or the whole state when the player's last keyframe is DEMO_KEYFRAME_TICKS old.
void demo_write_state(Demo_Writer &writer, const Net_Message_Player_State &state);
void demo_write_creations(Demo_Writer &writer, u64 tick);
void demo_write_record(Demo_Writer &writer, u64 tick, const Net_Message &record);
// After each tick: hands the block over when it holds a second of ticks or enough bytes.
void demo_writer_end_tick(Demo_Writer &writer, u64 tick);
// Waits until every block handed over is in the file (what a recorder killed now would leave).
void demo_writer_sync(Demo_Writer &writer);
// Bytes in the file so far.
u64 demo_writer_bytes(const Demo_Writer &writer);
// CPU the writer thread used (packing and writing), once the writer is closed.
f64 demo_writer_thread_seconds(const Demo_Writer &writer);
// Writes what is left and the end mark, stops the writer thread and closes the file.
void demo_writer_close(Demo_Writer &writer, u64 last_tick);

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

enum class Demo_Error : u8 { None, Cannot_Open, Foreign, Newer_Version, Damaged, Truncated };

struct Demo {
    Demo_Header header;
    u32 format_version = 0;
    std::vector<Serialized_Entity> level_files;
    std::string events; // every event block, unpacked
    struct Block {
        size_t offset = 0; // of the block's events in `events`
        size_t size = 0;
    };
    std::vector<Block> event_blocks;
    bool ended = false; // the end mark is there
    u64 last_tick = 0;  // the first tick not in the demo: the end mark's, else after the last event
    u64 event_count = 0;
    std::vector<u16> players; // every player that joined, in order of joining
};

// Reads and checks the whole file. On failure `message` says what is wrong in one sentence.
Demo_Error read_demo(std::string_view bytes, Demo &demo, std::string *message);
Demo_Error read_demo_file(const std::string &path, Demo &demo, std::string *message);

// Walks the events of a demo that read_demo accepted, in order.
struct Demo_Cursor {
    size_t block = 0;
    size_t offset = 0;
    u64 tick = 0;
    std::unordered_map<u16, Player_Input> last_input;
};
void demo_cursor_start(const Demo &demo, Demo_Cursor &cursor);
// The next event (never a Tick); false at the end.
bool demo_next_event(const Demo &demo, Demo_Cursor &cursor, Demo_Event &event);

// ---------------------------------------------------------------------------------------------
// Digests and the level hash
// ---------------------------------------------------------------------------------------------

// 32 bits from the state's fields, each field owning its own bits: two digests that differ in
// a field's bits prove that field differs. tick and player_id are kept beside the digest.
// `format_version` is the demo's: version 1 files keep CRC-32 digests.
u32 demo_state_digest(const Net_Message_Player_State &state, u32 format_version = DEMO_FORMAT_VERSION);
// Names of the fields whose bits differ ("position, velocity"); empty when the digests agree.
std::string demo_digest_difference(u32 recorded, u32 simulated);
// The first field that differs between two full states, with both values; empty when equal.
std::string demo_state_difference(const Net_Message_Player_State &recorded, const Net_Message_Player_State &simulated);

// CRC-32 over the files' names and texts, in order (64 bits: the size in the high half).
u64 demo_level_hash(const std::vector<Serialized_Entity> &files);
