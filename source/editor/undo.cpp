// undo: recording steps as entity texts, and writing them back.

#include "editor/undo.h"

#include <algorithm>

#include "core/app_state.h"
#include "core/input.h"
#include "core/log.h"
#include "core/notifications.h"
#include "editor/editor.h"
#include "world/serialization.h"

// The single history that recording, undo, redo and the status queries share; between
// undo_begin_change and undo_commit_change the fields open, tracked_ids and marks describe the
// change being recorded.
Undo_History undo_history;

// ---------------------------------------------------------------------------------------------
// Reading and writing one slot
// ---------------------------------------------------------------------------------------------

static u64 pending_gen(u64 id) {
    // An id past the end of the store reads as generation 0.
    const std::vector<Slot> &slots = entity_store.entity_slots;
    return id < slots.size() ? slots[id].gen : 0;
}

// Linear search of the queued creations for the first one with this id; null when the id is not
// queued. The pointer is into pending_creations and holds only while that vector is unchanged.
static const Entity_Storage *pending_storage(u64 id) {
    for (const Create_Entity &c : entity_store.pending_creations)
        if (c.id == id) return &c.storage;
    return nullptr;
}

// A live slot is checked before the queue; a queued creation already counts as occupied, so an
// entity created during a change is seen at commit even before the store flushes it.
static Undo_Slot_Mark slot_mark(u64 id) {
    const std::vector<Slot> &slots = entity_store.entity_slots;
    if (id < slots.size() && slots[id].occupied) return {slots[id].gen, true};
    if (pending_storage(id)) return {pending_gen(id), true};
    return {pending_gen(id), false};
}

// Every slot's mark at once, pending creations included: one pass, not one search per slot.
static std::vector<Undo_Slot_Mark> all_slot_marks() {
    const std::vector<Slot> &slots = entity_store.entity_slots;
    u64 count = slots.size();
    // The marks must reach past the store when a creation is queued beyond it: 10 slots and a
    // queued id 12 give 13 marks, with ids 10 and 11 left as {0, false}.
    for (const Create_Entity &c : entity_store.pending_creations) count = std::max(count, c.id + 1);
    std::vector<Undo_Slot_Mark> marks(count);
    for (u64 id = 0; id < slots.size(); id++) marks[id] = {slots[id].gen, slots[id].occupied};
    // Queued creations override their slots' marks, the same precedence slot_mark uses.
    for (const Create_Entity &c : entity_store.pending_creations) marks[c.id] = {pending_gen(c.id), true};
    return marks;
}

// Copies the entity into a local Slot, so that a queued creation goes through entity_file_text
// exactly like a live entity; gen and occupied are forced to match the mark.
static Undo_Entity_State capture(u64 id) {
    Undo_Entity_State state;
    Undo_Slot_Mark mark = slot_mark(id);
    state.gen = mark.gen;
    // A missing entity keeps only its generation; writing it back frees the slot at that
    // generation.
    if (!mark.occupied) return state;
    const std::vector<Slot> &slots = entity_store.entity_slots;
    Slot slot;
    if (id < slots.size() && slots[id].occupied) slot = slots[id];
    else slot.data = *pending_storage(id);
    slot.gen = mark.gen;
    slot.occupied = true;
    state.exists = true;
    state.type = slot.data.type;
    // The entity file without its two header lines: the id and generation are kept beside it.
    std::string text = entity_file_text(id, mark.gen, slot);
    // With fewer than two newlines the fields stay empty; a text "A\nB\nx = 1\n" yields "x = 1\n".
    size_t first = text.find('\n');
    size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    state.fields = second == std::string::npos ? std::string() : text.substr(second + 1);
    return state;
}

// Two missing states compare by generation only; whatever type and fields a destroyed slot still
// holds are ignored.
static bool same_state(const Undo_Entity_State &a, const Undo_Entity_State &b) {
    if (a.exists != b.exists || a.gen != b.gen) return false;
    return !a.exists || (a.type == b.type && a.fields == b.fields);
}

// Pending creations are flushed first, so every entity of a step lives in its slot.
static void apply_state(u64 id, const Undo_Entity_State &state) {
    std::vector<Slot> &slots = entity_store.entity_slots;
    // Redoing a creation at an id past the current end grows the store to reach it.
    if (id >= slots.size()) slots.resize(id + 1);
    Slot &slot = slots[id];
    if (state.exists) {
        // Reading over the same type reuses what the slot owns (a brush's arrays) instead of
        // leaking it; a destroyed slot still holds its last payload.
        if (slot.data.type != state.type) {
            if (slot.occupied && slot.data.type == Entity_Type::Brush_Entity) free_brush(slot.data.payload.brush.brush);
            init_entity_storage(slot.data, state.type);
        }
        // The type's field table parses the text straight into the payload bytes.
        read_fields(state.fields, slot.data.payload.bytes, entity_type_description(state.type).info);
    }
    // What an entity owns goes with it; redoing its creation reads it back from the text.
    if (!state.exists && slot.occupied && slot.data.type == Entity_Type::Brush_Entity)
        free_brush(slot.data.payload.brush.brush);
    // The generation is written back even for a missing state, so the slot returns to exactly the
    // generation it had at that moment.
    slot.gen = state.gen;
    slot.occupied = state.exists;
}

// ---------------------------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------------------------

static Undo_Selection current_selection() {
    return {editor.persisted.primary_selected_entity, editor.persisted.selected_entities};
}

// Only slots that hold an entity after the step are selected again.
static void restore_selection(const Undo_Selection &selection) {
    const std::vector<Slot> &slots = entity_store.entity_slots;
    std::vector<u64> selected;
    for (u64 id : selection.selected)
        if (id < slots.size() && slots[id].occupied) selected.push_back(id);
    editor.persisted.selected_entities = selected;
    // The primary is restored only when some selected slot survived; otherwise it keeps its
    // current value.
    if (!selected.empty()) editor.persisted.primary_selected_entity = selection.primary;
}

// ---------------------------------------------------------------------------------------------
// Recording
// ---------------------------------------------------------------------------------------------

static bool recording_allowed() { return app.app_mode == App_Mode::Editor && !entity_store.has_snapshot; }

static void track(u64 id) {
    Undo_History &h = undo_history;
    // insert(...).second is false for an id already tracked, so each slot's before state is
    // captured once, at its first mention, and appears once in the step.
    if (id == ENTITY_NULL_ID || !h.tracked_ids.insert(id).second) return;
    Undo_Entity_Change change;
    change.id = id;
    change.before = capture(id);
    h.open.changes.push_back(std::move(change));
}

// The entity, the transform it uses and everything else using that transform.
static void track_group(Generic_Entity_Reference ref) {
    track(ref.id);
    // Naming a transform itself also brings in every entity that uses it.
    if (ref.type == Entity_Type::Transform)
        for (const Generic_Entity_Reference &r : find_referencing_entities(ref, false)) track(r.id);
    Entity_Reference<Transform> transform = get_transform_reference(ref);
    // An entity without a transform is tracked alone.
    if (is_null(transform)) return;
    track(transform.id);
    for (const Generic_Entity_Reference &r : find_referencing_entities(transform, false)) track(r.id);
}

void undo_begin_change(std::string_view name, const std::vector<Generic_Entity_Reference> &refs) {
    Undo_History &h = undo_history;
    // Committing first happens even outside editor mode, so an open change is never overwritten.
    if (h.change_open) undo_commit_change();
    // With no change opened here, the matching undo_commit_change returns at once.
    if (!recording_allowed()) return;
    h.change_open = true;
    h.open = Undo_Step{};
    h.open.name = std::string(name);
    h.open.selection_before = current_selection();
    h.tracked_ids.clear();
    // Marks are taken before tracking, so commit can find untracked slots that appeared or
    // vanished during the change.
    h.marks = all_slot_marks();
    for (const Generic_Entity_Reference &r : refs) track_group(r);
}

// Only occupied selected slots are named, with their current type and generation; stale selection
// ids are skipped.
void undo_begin_selection_change(std::string_view name) {
    std::vector<Generic_Entity_Reference> refs;
    const std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 id : editor.persisted.selected_entities)
        if (id < slots.size() && slots[id].occupied) refs.push_back({slots[id].data.type, id, slots[id].gen});
    undo_begin_change(name, refs);
}

static u64 state_bytes(const Undo_Entity_State &s) { return s.fields.size(); }

// Estimates a step's memory for the budget: struct sizes plus the name, both selections' ids and
// every field text. One change with 200 field bytes before and 210 after adds 410 bytes plus the
// struct sizes.
static u64 step_bytes(const Undo_Step &step) {
    u64 bytes = sizeof(Undo_Step) + step.name.size() +
                (step.selection_before.selected.size() + step.selection_after.selected.size()) * sizeof(u64);
    for (const Undo_Entity_Change &c : step.changes)
        bytes += sizeof(Undo_Entity_Change) + state_bytes(c.before) + state_bytes(c.after);
    return bytes;
}

// Once a new step is recorded, the steps past applied can no longer be redone.
static void drop_redo_steps() {
    Undo_History &h = undo_history;
    while (h.steps.size() > h.applied) {
        h.bytes -= h.steps.back().bytes;
        h.steps.pop_back();
    }
}

void undo_commit_change() {
    Undo_History &h = undo_history;
    if (!h.change_open) return;
    h.change_open = false;
    // The open step is moved out and reset, so no half-built step stays behind when the commit
    // ends early.
    Undo_Step step = std::move(h.open);
    h.open = Undo_Step{};

    // Slots nobody named: creations are recorded, anything else could not be undone.
    std::vector<Undo_Slot_Mark> marks_now = all_slot_marks();
    u64 count = std::max<u64>(marks_now.size(), h.marks.size());
    for (u64 id = 0; id < count; id++) {
        if (h.tracked_ids.count(id)) continue;
        // Ids beyond the begin-time marks count as free at their current generation.
        Undo_Slot_Mark before = id < h.marks.size() ? h.marks[id] : Undo_Slot_Mark{pending_gen(id), false};
        Undo_Slot_Mark now = id < marks_now.size() ? marks_now[id] : Undo_Slot_Mark{pending_gen(id), false};
        if (before.occupied == now.occupied && before.gen == now.gen) continue;
        if (before.occupied) {
            log_error("\"%s\" changed entity %llu without naming it; that part cannot be undone", step.name.c_str(),
                      (unsigned long long)id);
            continue;
        }
        // A creation gets a before state of "missing at the old generation"; its after state is
        // captured below, like any tracked slot's.
        Undo_Entity_Change change;
        change.id = id;
        change.before.gen = before.gen;
        step.changes.push_back(std::move(change));
    }
    h.marks.clear();
    h.tracked_ids.clear();

    std::vector<Undo_Entity_Change> changed;
    // A change whose before and after match is dropped, so a drag that returns to its start leaves
    // nothing.
    for (Undo_Entity_Change &c : step.changes) {
        c.after = capture(c.id);
        if (!same_state(c.before, c.after)) changed.push_back(std::move(c));
    }
    // Returning here pushes no step and keeps the redo steps and serials, so an empty change does
    // not mark the level unsaved.
    if (changed.empty()) return;
    step.changes = std::move(changed);
    step.selection_after = current_selection();
    // Serials only grow, so each recorded state gets a name no earlier state had.
    step.serial = h.next_serial++;
    step.bytes = step_bytes(step);

    drop_redo_steps();
    h.bytes += step.bytes;
    h.steps.push_back(std::move(step));
    h.applied = h.steps.size();
    // Oldest steps go while either limit is exceeded, but one step is always kept. base_serial
    // takes the dropped step's serial, which names the state before the new front. With max_steps
    // 256, the 257th push drops one step and applied goes from 257 to 256.
    while (h.steps.size() > 1 && (h.steps.size() > h.max_steps || h.bytes > h.max_bytes)) {
        h.base_serial = h.steps.front().serial;
        h.bytes -= h.steps.front().bytes;
        h.steps.pop_front();
        h.applied -= 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Undo and redo
// ---------------------------------------------------------------------------------------------

bool undo() {
    Undo_History &h = undo_history;
    if (h.change_open) undo_commit_change();
    if (!recording_allowed() || h.applied == 0) return false;
    // Queued creations are flushed into their slots first, so apply_state writes only into the
    // store.
    apply_pending_creations();
    const Undo_Step &step = h.steps[h.applied - 1];
    // Changes are written back newest first, the reverse of the order they were recorded in.
    for (auto c = step.changes.rbegin(); c != step.changes.rend(); ++c) apply_state(c->id, c->before);
    restore_selection(step.selection_before);
    h.applied -= 1;
    log_print("Undo: %s\n", step.name.c_str());
    show_message(format_string("undo: %s", step.name.c_str()), 2, Color{0, 0, 0.9f, 1});
    return true;
}

bool redo() {
    Undo_History &h = undo_history;
    if (h.change_open) undo_commit_change();
    if (!recording_allowed() || h.applied == h.steps.size()) return false;
    apply_pending_creations();
    const Undo_Step &step = h.steps[h.applied];
    for (const Undo_Entity_Change &c : step.changes) apply_state(c.id, c.after);
    restore_selection(step.selection_after);
    h.applied += 1;
    log_print("Redo: %s\n", step.name.c_str());
    show_message(format_string("redo: %s", step.name.c_str()), 2, Color{0, 0, 0.9f, 1});
    return true;
}

void undo_clear() {
    Undo_History &h = undo_history;
    // The limits and the serial counter survive the reset; steps and any open change are
    // discarded.
    u64 max_steps = h.max_steps, max_bytes = h.max_bytes, next_serial = h.next_serial;
    h = Undo_History{};
    h.max_steps = max_steps;
    h.max_bytes = max_bytes;
    // Serials are never reused, so a marker from before the clear can never match a new state.
    h.base_serial = h.saved_serial = next_serial;
    h.next_serial = next_serial + 1;
}

// After commits with serials 5 and 6 and one undo, this returns 5; with nothing applied it returns
// base_serial.
static u64 current_serial() {
    const Undo_History &h = undo_history;
    return h.applied ? h.steps[h.applied - 1].serial : h.base_serial;
}

u64 undo_state_serial() { return current_serial(); }

void undo_mark_saved() {
    // Committing first makes the saved serial name a state that includes the open change.
    if (undo_history.change_open) undo_commit_change();
    undo_history.saved_serial = current_serial();
}

Undo_Status undo_status() {
    const Undo_History &h = undo_history;
    Undo_Status status;
    if (h.applied) status.undo_name = h.steps[h.applied - 1].name;
    if (h.applied < h.steps.size()) status.redo_name = h.steps[h.applied].name;
    // An open change counts as unsaved even before it is committed.
    status.unsaved_changes = current_serial() != h.saved_serial || h.change_open;
    return status;
}

// ---------------------------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------------------------

// A modifier's state before this update's events: the opposite of its first event, or else
// what the keyboard record says.
static bool held_before(const std::vector<Input_Event> &events, Key_Code key) {
    // If the first event for the key is a press, the key was up before this update; if it is a
    // release, the key was down.
    for (const Input_Event &e : events)
        if (e.type == Input_Event::Key && e.key.key_code == key) return !(e.key.flags & Key_Event_Pressed);
    return (input.keyboard.key[key] & Pressed) != 0;
}

void undo_handle_keys(const std::vector<Input_Event> &events) {
    // A change still open is a drag going on: undoing now would split it and leave the rest of
    // it unrecorded.
    if (undo_history.change_open) return;
    bool control = held_before(events, Key_Control);
    bool shift = held_before(events, Key_Shift);
    for (const Input_Event &e : events) {
        if (e.type != Input_Event::Key) continue;
        bool down = (e.key.flags & Key_Event_Pressed) != 0;
        if (e.key.key_code == Key_Control) control = down;
        if (e.key.key_code == Key_Shift) shift = down;
        // Control and Shift are updated per event, so a modifier pressed and released within one
        // update affects only the keys that come between.
        if (!down || (e.key.flags & Key_Event_Repeat) || !control) continue;
        // Control + Shift + Z redoes and plain Control + Z undoes.
        if (e.key.key_code == 'Z') {
            if (shift) redo();
            else undo();
        } else if (e.key.key_code == 'Y') {
            redo();
        }
    }
}
