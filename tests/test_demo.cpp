// Demo files: a written demo reads back event for event, inputs are kept only when they change,
// a recorder killed between blocks leaves a readable file, and every kind of bad file (foreign,
// newer, damaged, cut short anywhere) is one error, never a crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <zlib.h>

#include "core/log.h"
#include "net/demo.h"
#include "net/demo_record.h"
#include "platform/platform.h"
#include "world/entity.h"

namespace {

// Builds a path in gtest's temporary directory that includes the running test's name, so tests
// writing the same file name never share a file.
std::string temp_path(const char *name) {
    return ::testing::TempDir() + "morvane_demo_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "_" + name;
}

// Reads the whole file as a byte string; a failed read is recorded as a test failure, and whatever
// bytes were read are still returned.
std::string file_bytes(const std::string &path) {
    std::vector<u8> bytes;
    EXPECT_TRUE(platform_read_file(path.c_str(), &bytes));
    return std::string(bytes.begin(), bytes.end());
}

// Reads four bytes at `at` in host byte order; memcpy avoids an unaligned read. The caller must
// make sure at + 4 is within bytes.
u32 u32_at(const std::string &bytes, size_t at) {
    u32 v = 0;
    memcpy(&v, bytes.data() + at, 4);
    return v;
}

Player_Input input_of(u64 tick, Player_Input_Flags flags, f32 pitch, f32 yaw) {
    Player_Input i;
    i.tick = tick;
    i.flags = flags;
    i.delta_view = {pitch, yaw};
    return i;
}

// A full player state for `id` at `tick`, where only x varies, so any two ticks give different
// states and expect_sample can rebuild the expected state from the tick alone.
Net_Message_Player_State state_of(u64 tick, u16 id, f32 x) {
    Net_Message_Player_State s;
    s.tick = tick;
    s.player_id = id;
    s.position = {x, 1, 2};
    s.velocity = {0, -0.5f, 3};
    s.yaw = 10;
    s.input = input_of(tick, Player_Input_Flags::Forward, 0, 1);
    return s;
}

std::vector<Serialized_Entity> small_level() {
    return {{"levels/tiny/0_0.txt", "0|0\nTYPE(Transform)\nposition = 1 2 3\nrotation = 0 0 0 1\n"},
            {"levels/tiny/1_0.txt", "1|0\nTYPE(Player_Spawn_Point)\ntransform = E(0,0)\n"}};
}

// The header's level hash comes from small_level(), so it matches the level files passed to
// demo_writer_open alongside it.
Demo_Header header_of(u64 start_tick) {
    Demo_Header h;
    h.start_tick = start_tick;
    h.level_name = "tiny";
    h.level_hash = demo_level_hash(small_level());
    return h;
}

// A short server demo: two players, inputs, states over several blocks, a leave.
void write_sample(const std::string &path, bool close) {
    // ASSERT_TRUE inside this void helper returns only from the helper; the calling test carries
    // on and fails at its own read.
    Demo_Writer w;
    ASSERT_TRUE(demo_writer_open(w, path, header_of(1000), small_level()));
    // Player 1 joins on the first tick; player 2 joins at 1010 inside the loop, so demo.players
    // should read {1, 2}.
    demo_write_join(w, 1000, 1, {1, 2, 3});
    for (u64 t = 1000; t < 1200; t++) {
        if (t == 1010) demo_write_join(w, t, 2, {4, 5, 6});
        // Player 1 walks with a turn that changes every 50 ticks; the same input on other ticks.
        demo_write_input(w, t, 1, input_of(t - t % 50, Player_Input_Flags::Forward, 0, (f32)(t / 50)));
        // Player 2 sends the same input, tagged tick 1010, on every tick from 1010 to 1149, so
        // only its first copy should reach the file.
        if (t >= 1010 && t < 1150) demo_write_input(w, t, 2, input_of(1010, Player_Input_Flags::Jump, 0.5f, 0));
        // One state per tick, for player 1 only: 200 ticks from 1000 to 1199 give the 200 states
        // and keyframes that expect_sample counts.
        demo_write_state(w, state_of(t, 1, (f32)t * 0.25f));
        if (t == 1100) demo_write_creations(w, t);
        if (t == 1120) demo_write_respawn(w, t, 1, {7, 8, 9});
        if (t == 1150) demo_write_leave(w, t, 2);
        // Each tick is closed after all of its events; the blocks are cut from these ends.
        demo_writer_end_tick(w, t);
    }
    if (close) {
        demo_writer_close(w, 1199);
        return;
    }
    // What a recorder killed now leaves: the blocks handed over, no end mark.
    demo_writer_sync(w);
    // Copies the bytes that sync put in the file, before close can add anything to it.
    const std::string kept = file_bytes(path);
    demo_writer_close(w, 1199);
    // The rewrite comes after close, so nothing close writes lands after it; the file is left with
    // only the synced blocks.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kept;
}

// Walks every event from the cursor's start until demo_next_event reports no more, in file order.
std::vector<Demo_Event> all_events(const Demo &demo) {
    std::vector<Demo_Event> events;
    Demo_Cursor cursor;
    demo_cursor_start(demo, cursor);
    Demo_Event e;
    while (demo_next_event(demo, cursor, e)) events.push_back(e);
    return events;
}

// What write_sample wrote, event for event (the digests as the demo's format version makes them).
void expect_sample(const Demo &demo) {
    // The header fields checked here are the ones write_sample gave to header_of, plus what the
    // writer fills in itself.
    EXPECT_EQ(demo.header.program_version, PROGRAM_VERSION);
    EXPECT_EQ(demo.header.level_name, "tiny");
    EXPECT_EQ(demo.header.tick_rate, 64u);
    EXPECT_EQ(demo.header.start_tick, 1000u);
    EXPECT_EQ(demo.header.level_hash, demo_level_hash(small_level()));
    ASSERT_EQ(demo.level_files.size(), 2u);
    EXPECT_EQ(demo.level_files[1].data, small_level()[1].data);
    EXPECT_TRUE(demo.ended);
    EXPECT_EQ(demo.last_tick, 1199u);
    EXPECT_EQ(demo.players, (std::vector<u16>{1, 2}));
    EXPECT_GT(demo.event_blocks.size(), 2u); // a block per second of ticks

    std::vector<Demo_Event> events = all_events(demo);
    // Counted over the whole walk and compared at the end, because one wrong event type or one
    // missing event shows only in the totals.
    u64 inputs_1 = 0, inputs_2 = 0, states = 0, keyframes = 0;
    for (const Demo_Event &e : events) {
        switch (e.type) {
        case Demo_Event_Type::Input:
            if (e.player_id == 1) {
                inputs_1++;
                // For example, the event at tick 1050 carries the input tagged 1050 with yaw 21,
                // the value set when the turn last changed.
                EXPECT_EQ(e.input.tick, e.tick - e.tick % 50);
                EXPECT_EQ(e.input.delta_view.y, (f32)(e.tick / 50));
                EXPECT_EQ(e.input.flags, Player_Input_Flags::Forward);
            } else {
                inputs_2++;
                EXPECT_EQ(e.tick, 1010u);
                EXPECT_EQ(e.input.delta_view.x, 0.5f);
            }
            break;
        case Demo_Event_Type::State:
            states++;
            // The digest is rebuilt with the demo's own format version, so this one check covers
            // both the new files and the first-format fixture.
            EXPECT_EQ(e.digest, demo_state_digest(state_of(e.tick, 1, (f32)e.tick * 0.25f), demo.format_version));
            break;
        case Demo_Event_Type::Keyframe:
            keyframes++;
            EXPECT_EQ(e.state.tick, e.tick);
            // A keyframe holds the whole state, so it is compared field by field; an empty
            // difference means equal.
            EXPECT_EQ(demo_state_difference(e.state, state_of(e.tick, 1, (f32)e.tick * 0.25f)), "");
            break;
        case Demo_Event_Type::Join: EXPECT_EQ(e.tick, e.player_id == 1 ? 1000u : 1010u); break;
        case Demo_Event_Type::Leave: EXPECT_EQ(e.tick, 1150u); break;
        case Demo_Event_Type::Creations: EXPECT_EQ(e.tick, 1100u); break;
        case Demo_Event_Type::Respawn:
            EXPECT_EQ(e.tick, 1120u);
            EXPECT_EQ(e.position.z, 9.0f);
            break;
        case Demo_Event_Type::Tick:
        // A server's sample writes neither kind, so seeing one means events were mixed up.
        case Demo_Event_Type::Record: ADD_FAILURE() << "unexpected " << demo_event_type_name(e.type); break;
        }
    }
    // Player 1's input changes at ticks 1000, 1050, 1100 and 1150, which gives four inputs out of
    // 200 ticks.
    EXPECT_EQ(inputs_1, 4u); // only when it changed
    EXPECT_EQ(inputs_2, 1u);
    EXPECT_EQ(states + keyframes, 200u);
    EXPECT_EQ(keyframes, 1u);
}

TEST(Demo, WrittenDemoReadsBackEventForEvent) {
    std::string path = temp_path("sample.demo");
    write_sample(path, true);
    Demo demo;
    std::string message;
    // The reader's message is printed with the failure, so an error here says why the file was
    // refused.
    ASSERT_EQ(read_demo_file(path, demo, &message), Demo_Error::None) << message;
    EXPECT_EQ(demo.format_version, DEMO_FORMAT_VERSION);
    expect_sample(demo);
}

// The same sample as written by the first format (CRC-32 digests): old demos keep reading.
TEST(Demo, FormatOneFileStillReads) {
    Demo demo;
    std::string message;
    ASSERT_EQ(read_demo_file(MORVANE_TEST_FIXTURES "/demo_v1_sample.demo", demo, &message), Demo_Error::None)
        << message;
    // The fixture is read through the same expect_sample, so its events and digests must match
    // what write_sample produces now.
    EXPECT_EQ(demo.format_version, 1u);
    expect_sample(demo);
}

TEST(Demo, ClientRecordsKeepTheirBytes) {
    std::string path = temp_path("client.demo");
    Demo_Writer w;
    Demo_Header h = header_of(50);
    h.role = Demo_Role::Client;
    ASSERT_TRUE(demo_writer_open(w, path, h, small_level()));
    Net_Message m = make_net_message(Net_Message_Type::Opponent_State);
    // A field set away from its default, so the byte comparison below shows whether the record was
    // stored whole.
    m.adjust_tick = -1;
    m.payload.player_state = state_of(49, 4, 7.5f);
    demo_write_record(w, 52, m);
    demo_writer_close(w, 60);
    Demo demo;
    std::string message;
    ASSERT_EQ(read_demo_file(path, demo, &message), Demo_Error::None) << message;
    EXPECT_EQ(demo.header.role, Demo_Role::Client);
    std::vector<Demo_Event> events = all_events(demo);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].tick, 52u);
    // The record is compared as raw bytes over the whole Net_Message, padding included: the
    // client's records must come back byte for byte.
    EXPECT_EQ(memcmp(&events[0].record, &m, sizeof(m)), 0);
}

TEST(Demo, KilledRecorderLeavesEveryWholeBlock) {
    std::string path = temp_path("killed.demo");
    write_sample(path, false);
    Demo demo;
    std::string message;
    ASSERT_EQ(read_demo_file(path, demo, &message), Demo_Error::None) << message;
    EXPECT_FALSE(demo.ended);
    // The last block was still in memory: what was written covers all but the last second.
    EXPECT_GE(demo.last_tick, 1200u - DEMO_FLUSH_TICKS);
    // Below 1200 because the final block, ending at 1199, was never synced.
    EXPECT_LT(demo.last_tick, 1200u);
}

TEST(Demo, BadFilesAreOneErrorEach) {
    std::string path = temp_path("good.demo");
    write_sample(path, true);
    const std::string good = file_bytes(path);
    // The header is 8 bytes, then 4 bytes holding the format version at byte 8, then a 4-byte
    // length at byte 12, then that many bytes, then 4 more; for example, a length of 30 gives
    // header_end = 50.
    const size_t header_end = 8 + 4 + 4 + u32_at(good, 12) + 4;
    std::string newer = good;
    // Only the version byte changes, so the reader must say "newer" before it checks anything
    // else.
    newer[8] = (char)(DEMO_FORMAT_VERSION + 1);
    std::string flipped_block = good;
    // 20 bytes into the first block, past its 9 bytes of kind, size and checksum, so the block's
    // payload is damaged.
    flipped_block[header_end + 20] ^= 0x10;
    std::string flipped_header = good;
    // Byte 17 lies within the header's first 20 fixed bytes, before its variable part.
    flipped_header[17] ^= 0x01;
    // A block of a kind this program does not know, with a right checksum, after the level.
    const size_t level_end = header_end + 9 + u32_at(good, header_end + 1);
    std::string unknown_block = "Z";
    // The checksum runs over the kind byte and then the payload, chained through crc32, as the
    // reader checks it.
    u32 size = 2, check = (u32)crc32(crc32(0, (const Bytef *)"Z", 1), (const Bytef *)"hi", 2);
    unknown_block.append((const char *)&size, 4).append((const char *)&check, 4).append("hi");
    std::string unknown_kind = good.substr(0, level_end) + unknown_block + good.substr(level_end);
    // Forty bytes copied from the start of the level block are appended after the end mark.
    std::string after_end = good + good.substr(header_end, 40);
    struct Case {
        const char *name;
        std::string bytes;
        Demo_Error error;
        const char *says;
    };
    // Each case gives the bytes, the one error expected, and a phrase the message must contain, so
    // the message also names the fault.
    const Case cases[] = {
        {"empty", "", Demo_Error::Foreign, "not a demo"},
        {"a PNG", std::string("\x89PNG\r\n\x1a\n....", 12), Demo_Error::Foreign, "not a demo"},
        {"newer format", newer, Demo_Error::Newer_Version, "newer program"},
        {"header cut", good.substr(0, 14), Demo_Error::Truncated, "inside its header"},
        {"header damaged", flipped_header, Demo_Error::Damaged, "header is damaged"},
        {"block damaged", flipped_block, Demo_Error::Damaged, "checksum"},
        {"unknown block", unknown_kind, Demo_Error::Damaged, "no known kind"},
        {"cut inside a block", good.substr(0, good.size() - 3), Demo_Error::Truncated, "cut short"},
        {"no level", good.substr(0, header_end), Demo_Error::Truncated, "before its level"},
        {"after the end mark", after_end, Demo_Error::Damaged, "after its end mark"},
    };
    for (const Case &c : cases) {
        Demo demo;
        std::string message;
        // read_demo reads bytes from memory, so these cases need no files.
        EXPECT_EQ(read_demo(c.bytes, demo, &message), c.error) << c.name << ": " << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
    }
    Demo demo;
    std::string message;
    // A path never written fails to open, which is kept apart from Foreign.
    EXPECT_EQ(read_demo_file(temp_path("missing.demo"), demo, &message), Demo_Error::Cannot_Open);
}

// Every cut and every single flipped byte is either read whole or refused: never a crash, never
// an event past the damage.
TEST(Demo, EveryCutAndFlipIsReadOrRefused) {
    std::string path = temp_path("small.demo");
    Demo_Writer w;
    ASSERT_TRUE(demo_writer_open(w, path, header_of(7), small_level()));
    demo_write_join(w, 7, 1, {0, 1, 0});
    for (u64 t = 7; t < 140; t++) {
        // Flags and pitch change every tick, so every tick writes an input and the file covers
        // many bytes.
        demo_write_input(w, t, 1, input_of(t, (Player_Input_Flags)(t % 3), 0.1f * (f32)t, 0));
        demo_write_state(w, state_of(t, 1, (f32)t));
        demo_writer_end_tick(w, t);
    }
    demo_writer_close(w, 140);
    const std::string good = file_bytes(path);
    u64 read_whole = 0;
    // Every prefix shorter than the whole file; none of them can include the end mark.
    for (size_t n = 0; n < good.size(); n++) {
        Demo demo;
        std::string message;
        Demo_Error e = read_demo(good.substr(0, n), demo, &message);
        if (e == Demo_Error::None) {
            read_whole++;
            // A cut file that reads whole never has the end mark.
            EXPECT_FALSE(demo.ended);
        } else {
            EXPECT_FALSE(message.empty());
        }
    }
    EXPECT_GE(read_whole, 2u); // the cuts between blocks
    for (size_t i = 0; i < good.size(); i++) {
        std::string bad = good;
        // XOR with 0x41 changes every byte, including bytes inside checksums and sizes.
        bad[i] ^= 0x41;
        Demo demo;
        std::string message;
        Demo_Error e = read_demo(bad, demo, &message);
        // Every byte is under a checksum except the format version, which can only say "newer".
        if (e == Demo_Error::None) ADD_FAILURE() << "byte " << i << " flipped and still read";
    }
}

TEST(Demo, DigestsNameTheFieldThatDiffers) {
    // Each case starts from this state and changes one field by the smallest step.
    const Net_Message_Player_State a = state_of(5, 1, 1);
    // One bit of one field, the smallest change a broken step makes. (A CRC-32's low bits, the
    // first format's digest, miss some of these: the yaw below.)
    const struct {
        const char *field;
        void (*change)(Net_Message_Player_State &);
    } cases[] = {
        {"position", [](Net_Message_Player_State &s) { s.position.x = std::nextafter(s.position.x, 1e30f); }},
        {"position", [](Net_Message_Player_State &s) { s.position.z = std::nextafter(s.position.z, 1e30f); }},
        {"rotation", [](Net_Message_Player_State &s) { s.rotation.w = std::nextafter(s.rotation.w, 0.0f); }},
        {"direction", [](Net_Message_Player_State &s) { s.direction.y = std::nextafter(s.direction.y, 1.0f); }},
        {"velocity", [](Net_Message_Player_State &s) { s.velocity.y = std::nextafter(s.velocity.y, 0.0f); }},
        {"velocity", [](Net_Message_Player_State &s) { s.velocity.x = -0.0f; }},
        {"external_velocity", [](Net_Message_Player_State &s) { s.external_velocity.x = 1e-45f; }},
        {"yaw", [](Net_Message_Player_State &s) { s.yaw = std::nextafter(s.yaw, 0.0f); }},
        {"pitch", [](Net_Message_Player_State &s) { s.pitch = std::nextafter(s.pitch, 1.0f); }},
        {"input", [](Net_Message_Player_State &s) { s.input.tick ^= 1ull << 40; }},
        {"input", [](Net_Message_Player_State &s) { s.input.flags = Player_Input_Flags::Jump; }},
        {"input", [](Net_Message_Player_State &s) { s.input.delta_view.x = std::nextafter(s.input.delta_view.x, 1.0f); }},
    };
    // A flipped low bit moves the top bits of the product that takes it in: each of these shows.
    for (const auto &c : cases) {
        Net_Message_Player_State b = a;
        c.change(b);
        // With no version given, demo_state_digest uses the default, and demo_digest_difference
        // names the field whose part of the two digests differs.
        EXPECT_EQ(demo_digest_difference(demo_state_digest(a), demo_state_digest(b)), c.field);
    }
    for (u32 version : {1u, 2u}) {
        // The input's padding is not part of the state.
        Net_Message_Player_State d = a;
        d.input.pad[1] = 7;
        // The digest must be equal with and without the changed pad byte, in both formats.
        EXPECT_EQ(demo_state_digest(a, version), demo_state_digest(d, version));
        Net_Message_Player_State v = a;
        v.velocity.y = std::nextafter(v.velocity.y, 0.0f);
        EXPECT_EQ(demo_digest_difference(demo_state_digest(a, version), demo_state_digest(v, version)), "velocity");
    }
    // Old files keep their CRC-32 digests: the value the first format wrote for this state.
    EXPECT_EQ(demo_state_digest(a, 1), 0xf83ffef2u);

    Net_Message_Player_State b = a;
    b.velocity.y = std::nextafter(b.velocity.y, 0.0f);
    // rfind(prefix, 0) == 0 tests that the text starts with the prefix: the report starts by
    // naming the field and giving its recorded value.
    EXPECT_EQ(demo_state_difference(a, b).rfind("velocity: recorded (0, -0.5, 3), simulated", 0), 0u)
        << demo_state_difference(a, b);
    Net_Message_Player_State c = a;
    c.pitch = 3;
    c.position.x = 9;
    // With pitch and position both changed, the report begins with position.
    EXPECT_EQ(demo_state_difference(a, c).rfind("position:", 0), 0u);
}

TEST(Demo, LevelCaptureAndHash) {
    // Slot 1 stays unoccupied, so the capture must skip it and return two files.
    std::vector<Slot> slots(3);
    init_entity_storage(slots[0].data, Entity_Type::Transform);
    slots[0].occupied = true;
    slots[0].data.payload.transform.position = {1, 2, 3};
    init_entity_storage(slots[2].data, Entity_Type::Transform);
    slots[2].occupied = true;
    slots[2].gen = 4;
    std::vector<Serialized_Entity> files = demo_capture_level(slots, "arena");
    ASSERT_EQ(files.size(), 2u);
    // The file name takes the slot index and its gen: slot 2 with gen 4 gives 2_4.
    EXPECT_EQ(files[1].name, "levels/arena/2_4.txt");
    EXPECT_EQ(files[0].data.rfind("0|0\nTYPE(Transform)\nposition = 1 2 3\n", 0), 0u);
    std::vector<Serialized_Entity> changed = files;
    // Flips one bit inside the first file's text; the hash must see a change that small.
    changed[0].data[30] ^= 1;
    EXPECT_NE(demo_level_hash(files), demo_level_hash(changed));
    // A second capture of the same slots gives the same hash, so the capture and the hash give the
    // same result each time.
    EXPECT_EQ(demo_level_hash(files), demo_level_hash(demo_capture_level(slots, "arena")));
}

} // namespace
