// clipboard: entity text out of the selection and back into the store.

#include "editor/clipboard.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cfloat>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "core/notifications.h"
#include "editor/editor.h"
#include "editor/selection.h"
#include "editor/undo.h"
#include "window/window.h"
#include "render/rendering.h"
#include "world/level.h"
#include "world/raycast.h"

// ---------------------------------------------------------------------------------------------
// Copy
// ---------------------------------------------------------------------------------------------

std::string groups_entity_text(const std::vector<Selected_Group> &groups) {
    // The set holds the transform ids of the selected groups, so each slot's membership test is a
    // hash lookup.
    std::unordered_set<u64> transforms;
    for (const Selected_Group &g : groups) transforms.insert(g.transform.id);
    // One pass over the store finds every member of every group.
    const std::vector<Slot> &slots = entity_store.entity_slots;
    std::string text;
    for (u64 id = 0; id < slots.size(); id++) {
        const Slot &slot = slots[id];
        if (!slot.occupied) continue;
        bool member = false;
        // A transform belongs if it is one of the groups' transforms. Any other entity belongs if
        // its transform reference is non-null, names one of those transforms, and get_entity
        // resolves it.
        if (slot.data.type == Entity_Type::Transform) {
            member = transforms.count(id) != 0;
        } else {
            Entity_Reference<Transform> t = get_transform_reference({slot.data.type, id, slot.gen});
            member = !is_null(t) && transforms.count(t.id) && get_entity(t);
        }
        // Output follows slot order, not group order, so the members of several groups can be
        // interleaved.
        if (member) text += entity_file_text(id, slot.gen, slot);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Reading entity text
// ---------------------------------------------------------------------------------------------

static bool all_digits(std::string_view s) {
    // The empty string is rejected, so headers such as "|3" or "12|" do not count.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<id>|<gen>" followed by "TYPE(<known type>)": where an entity file begins.
static bool is_entity_header(std::string_view line, std::string_view next_line) {
    // Both sides of the bar must be all digits, e.g. "12|3". The next line must then read like
    // "TYPE(Transform)", and substr(5, size - 6) takes the name between the parentheses.
    size_t bar = line.find('|');
    if (bar == std::string_view::npos || !all_digits(line.substr(0, bar)) || !all_digits(line.substr(bar + 1)))
        return false;
    if (!next_line.starts_with("TYPE(") || !next_line.ends_with(")")) return false;
    std::string_view type = next_line.substr(5, next_line.size() - 6);
    Entity_Type t = entity_type_from_name(type);
    return t != Entity_Type::None && entity_type_in_files(t);
}

bool split_entity_text(std::string_view text, std::vector<Serialized_Entity> *files) {
    files->clear();
    // Lines without their breaks (a clipboard may have turned them into "\r\n").
    std::vector<std::string_view> lines;
    for (size_t i = 0; i < text.size();) {
        size_t end = text.find('\n', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(i, end - i);
        // Only one trailing '\r' is removed per line. Text ending in '\n' adds no empty last line,
        // because i then equals the size.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        i = end + 1;
    }
    size_t first = 0;
    while (first < lines.size() && lines[first].empty()) first++;
    for (size_t i = first; i < lines.size(); i++) {
        // The header test looks one line ahead, so the last line can never start a file.
        std::string_view next = i + 1 < lines.size() ? lines[i + 1] : std::string_view();
        if (is_entity_header(lines[i], next)) {
            // Each header starts a new file, named by its position ("clipboard entity 0", "1", …).
            // Every line after it, the header included, is appended to that file.
            files->push_back({format_string("clipboard entity %zu", files->size()), std::string()});
        } else if (files->empty()) {
            return false;
        }
        files->back().data.append(lines[i]).push_back('\n');
    }
    return !files->empty();
}

// ---------------------------------------------------------------------------------------------
// Paste
// ---------------------------------------------------------------------------------------------

struct Reference_Key_Hash {
    size_t operator()(const Generic_Entity_Reference &r) const {
        // The hash mixes id, gen and type; any two references compared equal must hash alike, so
        // all three take part.
        return std::hash<u64>()(r.id * 0x9E3779B97F4A7C15ull ^ r.gen) ^ ((size_t)r.type << 7);
    }
};
typedef std::unordered_map<Generic_Entity_Reference, Generic_Entity_Reference, Reference_Key_Hash> Paste_Map;

// References inside the pasted set follow the map; any other becomes null.
static void fix_up_references(Entity_Storage &storage, const Paste_Map &map) {
    const Type_Info *info = entity_type_description(storage.type).info;
    for (u32 i = 0; i < info->field_count; i++) {
        const Field_Info &f = info->fields[i];
        if (f.type->kind != Type_Kind::Entity_Reference) continue;
        u8 *p = storage.payload.bytes + f.offset;
        Generic_Entity_Reference value;
        memcpy((void *)&value, p, sizeof(value));
        // A reference with both id and gen null is left untouched.
        if (value.id == ENTITY_NULL_ID && value.gen == ENTITY_NULL_ID) continue;
        auto found = map.find(value);
        // An unmapped reference keeps its type but becomes null in id and gen.
        Generic_Entity_Reference fixed = {value.type, ENTITY_NULL_ID, ENTITY_NULL_ID};
        if (found != map.end()) fixed = found->second;
        memcpy(p, (const void *)&fixed, sizeof(fixed));
    }
}

// The first transform reference of a payload, read from the payload itself: a pending entity in
// a reused slot would otherwise be looked up by its slot's previous occupant.
static Generic_Entity_Reference storage_transform(const Entity_Storage &storage) {
    const Type_Info *info = entity_type_description(storage.type).info;
    const Type_Info *transform_reference = entity_reference_type_info(Entity_Type::Transform);
    Generic_Entity_Reference value;
    for (u32 i = 0; i < info->field_count; i++) {
        // The field is matched by type identity with the transform reference type. Only the first
        // such field is read.
        if (info->fields[i].type != transform_reference) continue;
        memcpy((void *)&value, storage.payload.bytes + info->fields[i].offset, sizeof(value));
        break;
    }
    return value;
}

// The value is rounded to the nearest multiple of step: x = 3.7 with step 0.5 gives roundf(7.4) =
// 7, so 3.5. A step of 0 or less leaves x as it is.
static f32 whole_steps(f32 x, f32 step) { return step > 0 ? roundf(x / step) * step : x; }

Paste_Result paste_entity_text(std::string_view text, Vector3 target, f32 step) {
    Paste_Result result;
    std::vector<Serialized_Entity> files;
    if (!split_entity_text(text, &files)) {
        result.error = "the clipboard holds no entities";
        return result;
    }
    // Each file is read alone as slot 0, so a large id in the text allocates nothing.
    struct Read { Generic_Entity_Reference source; Slot slot; };
    std::vector<Read> read;
    read.reserve(files.size());
    for (Serialized_Entity &file : files) {
        // split_entity_text only starts files at a header, so the first line holds the bar and
        // ends with a newline.
        size_t bar = file.data.find('|'), line_end = file.data.find('\n');
        Read r;
        r.source.id = strtoull(file.data.c_str(), nullptr, 10);
        r.source.gen = strtoull(file.data.c_str() + bar + 1, nullptr, 10);
        // The header line is rewritten to "0|<gen>", so read_entity_files fills a one-slot store.
        // The original id is kept in r.source for the reference map.
        file.data.replace(0, line_end, format_string("0|%llu", (unsigned long long)r.source.gen));
        std::vector<Slot> slots = read_entity_files({file});
        // A file that fails to read is dropped without an error. Only when every file fails is the
        // paste refused.
        if (slots.empty() || !slots[0].occupied) continue;
        r.slot = slots[0];
        r.source.type = r.slot.data.type;
        read.push_back(r);
    }
    if (read.empty()) {
        result.error = "the clipboard's entities could not be read";
        return result;
    }

    // Everything from here to undo_commit_change is one undo step named "paste".
    undo_begin_change("paste", {});
    Paste_Map map;
    map.reserve(read.size() * 2);
    std::vector<Generic_Entity_Reference> created;
    created.reserve(read.size());
    // All copies are created and mapped before any references are fixed. A reference to an entity
    // later in the text therefore still finds its copy.
    for (const Read &r : read) {
        Generic_Entity_Reference copy = create_entity_with(r.slot.data);
        map[r.source] = copy;
        created.push_back(copy);
    }
    // The group centre: the mean of the pasted transforms' positions.
    Vector3 centre;
    s64 transforms = 0;
    for (const Generic_Entity_Reference &c : created) {
        Entity_Storage *storage = get_entity_storage(c);
        fix_up_references(*storage, map);
        // This reads the transform positions after fix-up but before any shift, so the centre is
        // the copied group's original centre.
        if (c.type == Entity_Type::Transform) {
            centre += storage->payload.transform.position;
            transforms++;
        }
    }
    // With no transform among the pasted entities, centre stays at its initial value and is not
    // divided.
    if (transforms) centre = centre / (f32)transforms;
    Vector3 shift = target - centre;
    shift = {whole_steps(shift.x, step), whole_steps(shift.y, step), whole_steps(shift.z, step)};
    std::unordered_set<u64> represented;
    for (const Generic_Entity_Reference &c : created) {
        Entity_Storage *storage = get_entity_storage(c);
        // Only transforms are moved; other entities follow through their transform references.
        if (c.type == Entity_Type::Transform) storage->payload.transform.position += shift;
    }
    // One selected entity per pasted group: the first that uses each transform, else the bare
    // transform.
    for (const Generic_Entity_Reference &c : created) {
        if (c.type == Entity_Type::Transform) continue;
        // This is read from the payload, after fix-up, so it names the new transform or is null.
        Generic_Entity_Reference t = storage_transform(*get_entity_storage(c));
        if (t.id == ENTITY_NULL_ID || !represented.insert(t.id).second) continue;
        result.selected.push_back(c.id);
    }
    // Transforms that no pasted entity uses are selected themselves, so every group still ends up
    // with one selected slot.
    for (const Generic_Entity_Reference &c : created)
        if (c.type == Entity_Type::Transform && !represented.count(c.id)) result.selected.push_back(c.id);
    // The pasted brushes moved, so the brush broad phase is invalidated before the step is
    // committed.
    invalidate_brush_broad_phase();
    undo_commit_change();
    result.ok = true;
    result.entity_count = created.size();
    return result;
}

// ---------------------------------------------------------------------------------------------
// The shortcuts
// ---------------------------------------------------------------------------------------------

void copy_selection() {
    std::vector<Selected_Group> groups = selected_groups();
    // An empty selection returns silently, with no clipboard write and no message.
    if (groups.empty()) return;
    std::string text = groups_entity_text(groups);
    if (!platform_set_clipboard_text(text)) {
        log_error("Could not put %zu group(s) on the clipboard", groups.size());
        // A failure is shown in red for 4 seconds; a success is shown in blue for 2 seconds.
        show_message("copy failed, see the log", 4, Color{1, 0, 0, 1});
        return;
    }
    log_print("Copied %zu group(s) to the clipboard", groups.size());
    show_message(format_string("copied %zu group(s)", groups.size()), 2, Color{0, 0, 0.9f, 1});
}

// Where the mouse ray first meets a brush, or in front of the camera.
static Vector3 paste_target(const Ray &mouse_ray, Vector3 camera_position, Vector3 camera_forward) {
    Raycast_Hits hits = raycast_brushes(mouse_ray.origin, mouse_ray.direction, CAMERA_FAR);
    f32 nearest = FLT_MAX;
    // The fallback is 5 units along camera_forward, used when the ray hits no brush within
    // CAMERA_FAR.
    Vector3 target = camera_position + camera_forward * 5;
    for (const Raycast_Result &r : hits.results) {
        // Hits are not assumed to be sorted, so the nearest is searched. The strict comparison
        // keeps the earlier of two hits at equal distance.
        if (r.distance_along_ray >= nearest) continue;
        nearest = r.distance_along_ray;
        target = r.position;
    }
    return target;
}

void paste_at(const Ray &mouse_ray, Vector3 camera_position, Vector3 camera_forward, f32 step) {
    std::string text;
    // An unreadable clipboard is treated as empty text, which split_entity_text refuses with "the
    // clipboard holds no entities".
    if (!platform_get_clipboard_text(&text)) text.clear();
    Paste_Result r = paste_entity_text(text, paste_target(mouse_ray, camera_position, camera_forward), step);
    if (!r.ok) {
        log_error("Nothing pasted: %s", r.error.c_str());
        show_message("nothing pasted: " + r.error, 4, Color{1, 0, 0, 1});
        return;
    }
    // The selection names slots; the pasted entities get theirs now rather than at the frame's end.
    apply_pending_creations();
    select_slots(r.selected);
    log_print("Pasted %llu entities in %zu group(s)", (unsigned long long)r.entity_count, r.selected.size());
}
