// undo: undo and redo of the editor's changes to the entity store. A step is a name plus, for
// every entity slot it touched, the entity's text (the entity file's field lines) and its
// existence and generation before and after; undoing writes the "before" side back into the
// same slot, so ids and generations, and with them every reference, come back exactly.
// Nothing here knows an entity type: the field tables do the work.
//
// Who calls what (main thread, editor mode; calls in game mode do nothing, as the game run's
// changes are thrown away when the editor comes back):
// - Around every change: undo_begin_change(name, refs) with the entities about to change (their
//   groups come along: the transform they use and every entity using it), or
//   undo_begin_selection_change(name) for the current selection; change the store; then
//   undo_commit_change(). Entities created in between are found without being named. A gizmo
//   drag begins at the press that starts it and commits at the release: one step. A commit
//   that changed nothing records nothing. Beginning while a change is open commits it first.
// - Control + Z, Control + Y, Control + Shift + Z: undo_handle_keys(events) once per editor
//   update while the palette is closed. Plain Z stays the gizmo's key; skip the gizmo-mode
//   keys while Control is held so that Control + Z does not also switch the gizmo.
// - After a successful save: undo_mark_saved(). After a level load: undo_clear().
// - The status line and the palette: undo_status().
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/base.h"
#include "world/entity.h"

struct Input_Event;

// One entity slot at one moment.
struct Undo_Entity_State {
    bool exists = false;
    u64 gen = 0;
    Entity_Type type = Entity_Type::None;
    std::string fields; // "name = value" lines as the entity file writes them
};

struct Undo_Entity_Change {
    u64 id = 0;
    Undo_Entity_State before, after;
};

struct Undo_Selection {
    u64 primary = 0;
    std::vector<u64> selected;
};

struct Undo_Step {
    std::string name; // "move brush", "delete", ...
    std::vector<Undo_Entity_Change> changes;
    Undo_Selection selection_before, selection_after;
    u64 serial = 0; // names the store state right after this step
    u64 bytes = 0;  // what the step holds, for the budget
};

// The history is bounded by whichever limit is reached first; the newest step is always kept.
constexpr u64 UNDO_MAX_STEPS = 256;
constexpr u64 UNDO_MAX_BYTES = 64ull << 20;

struct Undo_Slot_Mark {
    u64 gen = 0;
    bool occupied = false;
};

struct Undo_History {
    std::deque<Undo_Step> steps; // oldest first
    u64 applied = 0;             // steps [0, applied) are done; the rest can be redone
    u64 bytes = 0;
    u64 base_serial = 0;  // state before steps[0]
    u64 saved_serial = 0; // state at the last save or load
    u64 next_serial = 1;
    u64 max_steps = UNDO_MAX_STEPS;
    u64 max_bytes = UNDO_MAX_BYTES;

    // The change being recorded.
    bool change_open = false;
    Undo_Step open;
    std::unordered_set<u64> tracked_ids;
    std::vector<Undo_Slot_Mark> marks; // every slot at begin, to find creations
};
extern Undo_History undo_history;

void undo_begin_change(std::string_view name, const std::vector<Generic_Entity_Reference> &refs);
void undo_begin_selection_change(std::string_view name);
void undo_commit_change();

// Both return false when there was nothing to do. A change still open is committed first.
bool undo();
bool redo();

void undo_clear();      // a new level: nothing to undo, nothing unsaved
void undo_mark_saved(); // the store as it is now is what the level files hold

struct Undo_Status {
    std::string undo_name; // empty: nothing to undo
    std::string redo_name; // empty: nothing to redo
    bool unsaved_changes = false;
};
Undo_Status undo_status();
// Names the store's state: it changes with every recorded change, undo and redo (hot reload
// tells by it whether the level changed while it was building).
u64 undo_state_serial();

// Control + Z undoes; Control + Y and Control + Shift + Z redo. Reads the events in order, so a
// quick tap inside one update counts; key repeats do not.
void undo_handle_keys(const std::vector<Input_Event> &events);
