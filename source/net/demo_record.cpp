// demo_record: the demo options, the recorder of a game run and the replay's stand-ins.

#include "net/demo_record.h"

#include "core/app_state.h"
#include "core/log.h"
#include "world/entity.h"
#include "world/level.h"

// The settings are filled from the command line before a run begins; demo_replay stays inactive
// outside --verify and --play.
Demo_Settings demo_settings;
Demo_Replay demo_replay;

// The one recording of the process: the recording calls below all go to this writer, so only one
// demo is written at a time.
struct Demo_Recorder {
    Demo_Writer writer;
    Demo_Role role = Demo_Role::Server;
};
static Demo_Recorder recorder;

// Walks the slots by index, so the file order follows the slot order, and demo_level_hash depends
// on that order; a slot's index and gen go into both the file name and the entity text.
std::vector<Serialized_Entity> demo_capture_level(const std::vector<Slot> &slots, std::string_view level_name) {
    std::vector<Serialized_Entity> files;
    for (u64 id = 0; id < slots.size(); id++) {
        const Slot &slot = slots[id];
        if (!slot.occupied || slot.data.type == Entity_Type::None) continue;
        Serialized_Entity file;
        file.name = level_file_name(level_name, id, slot.gen);
        file.data = entity_file_text(id, slot.gen, slot);
        files.push_back(std::move(file));
    }
    return files;
}

void demo_record_begin(Demo_Role role) {
    // Nothing is written without a path or during a replay, so --verify with --record set never
    // overwrites a demo.
    if (demo_settings.record_path.empty() || demo_replay.active) return;
    // A recording still open gets its end mark and closed file before the new one replaces it.
    if (demo_writer_is_open(recorder.writer)) demo_record_end();
    recorder.role = role;
    Demo_Header header;
    header.role = role;
    header.start_tick = app.current_tick;
    header.level_name = loaded_level_name();
    std::vector<Serialized_Entity> files = demo_capture_level(entity_store.entity_slots, header.level_name);
    header.level_hash = demo_level_hash(files);
    // Set before opening, because demo_writer_open writes this version into the header and picks
    // the digest kind from it.
    recorder.writer.format_version = demo_settings.record_format_version;
    if (demo_writer_open(recorder.writer, demo_settings.record_path, header, files))
        log_print("Recording the %s's demo to %s (level \"%s\", %zu entities, hash %016llx)",
                  role == Demo_Role::Server ? "server" : "client", demo_settings.record_path.c_str(),
                  header.level_name.c_str(), files.size(), (unsigned long long)header.level_hash);
}

void demo_record_end() {
    // A recorder that never opened or is already closed is left alone, so calling this twice is
    // harmless.
    if (recorder.writer.file < 0) return;
    demo_writer_close(recorder.writer, app.current_tick);
    log_print("Demo %s closed at tick %llu (%llu bytes)", recorder.writer.path.c_str(),
              (unsigned long long)app.current_tick, (unsigned long long)demo_writer_bytes(recorder.writer));
}

bool demo_recording() { return demo_writer_is_open(recorder.writer); }

// These wrappers need no demo_recording check: every write on a closed writer does nothing.
void demo_record_join(u16 player_id, Vector3 spawn) { demo_write_join(recorder.writer, app.current_tick, player_id, spawn); }
void demo_record_leave(u16 player_id) { demo_write_leave(recorder.writer, app.current_tick, player_id); }
void demo_record_respawn(u16 player_id, Vector3 spawn) {
    demo_write_respawn(recorder.writer, app.current_tick, player_id, spawn);
}

void demo_record_input(u16 player_id, const Player_Input &input) {
    demo_write_input(recorder.writer, app.current_tick, player_id, input);
}

void demo_record_state(const Net_Message_Player_State &state) {
    // In a replay the state is kept for compare_tick instead of being written; demo_replay_tick
    // empties the list each tick.
    if (demo_replay.active) demo_replay.sent_states.push_back(state);
    else demo_write_state(recorder.writer, state);
}

void demo_record_creations() {
    // The lock is held only to test whether anything is pending, and the event is written after it
    // is released.
    if (!demo_recording()) return;
    bool any;
    {
        std::lock_guard<std::mutex> lock(entity_store.entity_creation_lock);
        any = !entity_store.pending_creations.empty();
    }
    // A creations event is written only when something is pending, so the replay calls
    // apply_pending_creations exactly where it did something.
    if (any) demo_write_creations(recorder.writer, app.current_tick);
}

void demo_record_received(const Net_Message &record) { demo_write_record(recorder.writer, app.current_tick, record); }
void demo_record_sent(const Net_Message &record) { demo_write_record(recorder.writer, app.current_tick, record); }

void demo_record_end_tick() { demo_writer_end_tick(recorder.writer, app.current_tick); }

Vector3 demo_spawn_position(u16 player_id) {
    // In a replay, the point comes from the last Join or Respawn event of this player; a player
    // with none gets the zero vector.
    if (!demo_replay.active) return pick_spawn_position();
    auto found = demo_replay.spawns.find(player_id);
    return found == demo_replay.spawns.end() ? Vector3{} : found->second;
}
