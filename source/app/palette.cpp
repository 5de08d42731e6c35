// palette: input, the three providers, ranking, drawing and the command handlers.
//
// [SECTION] State and text
// [SECTION] Input
// [SECTION] Command handlers
// [SECTION] Providers and ranking
// [SECTION] Update and drawing

#include "app/palette.h"
#include "app/settings.h"

#include <algorithm>

#include "app/modes.h"
#include "core/app_state.h"
#include "core/input.h"
#include "core/log.h"
#include "core/notifications.h"
#include "editor/editor.h"
#include "editor/gizmo.h"
#include "editor/group_operations.h"
#include "editor/selection.h"
#include "editor/undo.h"
#include "net/match.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"
#include "render/vulkan.h"
#include "assets/resources.h"
#include "world/level.h"
#include "world/serialization.h"

// Shared by the input handler, the providers and palette_update; the selection indexes the list
// that palette_update rebuilds each frame, so it only has meaning within that frame.
Palette_State palette;

// ---------------------------------------------------------------------------------------------
// [SECTION] State and text
// ---------------------------------------------------------------------------------------------

std::string_view palette_text() { return {palette.palette_text, (size_t)palette.palette_text_count}; }

// Replaces the whole text with at most PALETTE_TEXT_CAPACITY bytes. Handlers use it to prefill the
// box, and the next frame's providers read the new text.
void set_palette_text(std::string_view text) {
    size_t n = std::min(text.size(), (size_t)PALETTE_TEXT_CAPACITY);
    memcpy(palette.palette_text, text.data(), n);
    palette.palette_text_count = (s64)n;
}

// Bytes past the capacity are dropped, so typing into a full box changes nothing.
static void append_text_bytes(const u8 *bytes, s64 count) {
    for (s64 i = 0; i < count && palette.palette_text_count < PALETTE_TEXT_CAPACITY; i++)
        palette.palette_text[palette.palette_text_count++] = (char)bytes[i];
}

// One UTF-8 character off the end: back over continuation bytes, then the byte before them.
static void remove_last_character() {
    // Continuation bytes have the form 10xxxxxx. For a two-byte "é" the loop drops the trailing
    // byte and the next line drops the lead byte, so no half character is left. On empty text
    // nothing happens.
    s64 &n = palette.palette_text_count;
    while (n > 0 && ((u8)palette.palette_text[n - 1] & 0xC0) == 0x80) n--;
    if (n > 0) n--;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Input
// ---------------------------------------------------------------------------------------------

bool palette_handle_input(const std::vector<Input_Event> &events) {
    // Set by every event the palette acts on; events it ignores leave it false.
    bool changed = false;
    for (const Input_Event &e : events) {
        if (e.type == Input_Event::Text) {
            if (!palette.palette_open) continue;
            u8 bytes[4];
            u32 c = e.text.utf8_char;
            s64 count = std::min<s64>(e.text.utf8_count, 4);
            // The character arrives packed with its first byte lowest: byte i is bits 8i to 8i+7,
            // and there are at most four bytes.
            for (s64 i = 0; i < count; i++) bytes[i] = (u8)(c >> (8 * i));
            // Control characters (the Tab that opened the palette among them) are keys, not text:
            // kept, they would make every name a worse match.
            if (count == 1 && (bytes[0] < 0x20 || bytes[0] == 0x7F)) continue;
            append_text_bytes(bytes, count);
            // Editing the text cancels a pending discard confirmation, so the second Enter must
            // follow the first without typing in between.
            palette.confirm_discard.clear();
            changed = true;
            continue;
        }
        if (e.type != Input_Event::Key) continue;
        Key_Code key = e.key.key_code;
        // Only an event whose flags equal Key_Event_Pressed exactly toggles. Opening and closing
        // both reset to empty text and the first entry.
        if ((key == Key_Tab || key == Key_Escape) && e.key.flags == Key_Event_Pressed) {
            palette.palette_open = !palette.palette_open;
            palette.palette_selection = 0;
            palette.palette_text_count = 0;
            palette.confirm_discard.clear();
            log_print("Palette %s", palette.palette_open ? "opened" : "closed");
            changed = true;
            continue;
        }
        // Every other key acts only while the palette is open and only when the pressed flag is
        // set.
        if (!palette.palette_open || !(e.key.flags & Key_Event_Pressed)) continue;
        switch (key) {
        case Key_Backspace:
            remove_last_character();
            palette.confirm_discard.clear();
            break;
        case Key_Return: palette.palette_execute = true; break;
        case Key_Escape: palette.palette_open = false; break;
        // The selection is not bounded here; palette_update folds it into the range of this
        // frame's list.
        case Key_Arrow_Up: palette.palette_selection -= 1; break;
        case Key_Arrow_Down: palette.palette_selection += 1; break;
        // Keys not handled here leave changed as it was.
        default: continue;
        }
        changed = true;
    }
    return changed;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Command handlers
// ---------------------------------------------------------------------------------------------

static bool run_make_player_spawn(const Command &) {
    // Both make commands use the centre ray of the view and close the palette.
    make_player_spawn(world_rays.centre_ray);
    return true;
}

static bool run_make_box_brush(const Command &) {
    make_box_brush_entity(world_rays.centre_ray);
    return true;
}

static bool run_set_brush_color(const Command &command) {
    set_selected_brush_color(command.color);
    return true;
}

// Accepts one optional sign, then digits, and with allow_fraction one '.' followed by more digits,
// with at least one digit in all. "+12" and "-3" pass, "-" and "" fail. With fractions, ".5" and
// "1." pass and "1.2.3" fails.
static bool is_number(std::string_view token, bool allow_fraction) {
    size_t i = 0;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) i++;
    size_t digits = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; i++) digits++;
    if (allow_fraction && i < token.size() && token[i] == '.')
        for (i++; i < token.size() && token[i] >= '0' && token[i] <= '9'; i++) digits++;
    return digits > 0 && i == token.size();
}

// Splits on spaces, and runs of spaces collapse: "1  2 " gives "1" and "2".
static std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') i++;
        size_t start = i;
        while (i < text.size() && text[i] != ' ') i++;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// The reader of the entity text takes anything and stores zeros for what it cannot read: a
// typing mistake must not quietly zero a field, so the value is checked against its kind first.
static bool field_value_is_valid(std::string_view value, const Field_Info &field) {
    const Type_Info *t = field.type;
    switch (t->kind) {
    // An unsigned integer refuses a leading '-', so "-0" is refused too.
    case Type_Kind::Integer: return is_number(value, false) && (t->is_signed || value[0] != '-');
    case Type_Kind::Float: return is_number(value, true);
    case Type_Kind::Bool: return value == "true" || value == "false";
    case Type_Kind::String: return true;
    case Type_Kind::Struct: {
        if (!t->is_plain) return false;
        // A plain struct needs one number per integer or float member, in member order, and
        // nothing more; members of other kinds take no word. With three float members, "1 2.5 -3"
        // passes, while "1 2" and "1 2 3 4" fail.
        std::vector<std::string_view> words = split_words(value);
        size_t expected = 0;
        for (u32 i = 0; i < t->field_count; i++) {
            Type_Kind k = t->fields[i].type->kind;
            if (k != Type_Kind::Integer && k != Type_Kind::Float) continue;
            if (expected >= words.size() || !is_number(words[expected], k == Type_Kind::Float)) return false;
            expected++;
        }
        return expected == words.size();
    }
    case Type_Kind::Brush: return value.empty() || value.starts_with("P(");
    // "A()" fails the length check: something must stand between the parentheses.
    case Type_Kind::Asset: return value.size() > 3 && value.starts_with("A(") && value.ends_with(")");
    case Type_Kind::Entity_Reference: {
        if (!value.starts_with("E(") || !value.ends_with(")")) return false;
        // For "E(12,3)" the inner text is "12,3". Both sides of the comma must be whole numbers,
        // with signs allowed.
        std::string_view inner = value.substr(2, value.size() - 3);
        size_t comma = inner.find(',');
        return comma != std::string_view::npos && is_number(inner.substr(0, comma), false) &&
               is_number(inner.substr(comma + 1), false);
    }
    case Type_Kind::Enum:
    case Type_Kind::Array:
    case Type_Kind::Pointer:
    // Values of these kinds are never set from the palette.
    case Type_Kind::Type_Tag: return false;
    }
    return false;
}

// A field entry shows the field; Enter with the text "<Type>.<field> = <value>" naming the same
// field sets it to that value (one undo step). The palette stays open either way.
static bool run_field_entry(const Command &command) {
    // An entry whose field find_field did not find cannot be set.
    if (!command.field) return false;
    // The prefix ends in " =", for example "Transform.position =". Text that does not start with
    // it, such as another field or a plain filter, makes Enter do nothing.
    std::string prefix = format_string("%s.%s =", entity_type_name(command.entity.type), command.field->name);
    std::string_view text = palette_text();
    if (!text.starts_with(prefix)) return false;
    // From "Transform.position =  1 2 3 " the trimmed value is "1 2 3".
    std::string_view value = text.substr(prefix.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (!field_value_is_valid(value, *command.field)) {
        log_error("Can't set %s: \"%.*s\" is not a value of that field", prefix.c_str(), (int)value.size(),
                  value.data());
        show_message("field NOT set, see the log", 4, Color{1, 0, 0, 1});
        return false;
    }
    // This is checked after validity, so a string field's "mixed" passes the check but is still
    // never written.
    if (value == MIXED_VALUE) return false; // shown, not a value to set
    // A shared entry carries the entities of every group, and a single entry carries only its own.
    // References to entities that are gone are dropped, and when none are left nothing is recorded
    // for undo.
    std::vector<Generic_Entity_Reference> targets = command.entities;
    if (targets.empty()) targets = {command.entity};
    std::erase_if(targets, [](Generic_Entity_Reference r) { return !get_entity(r); });
    if (targets.empty()) return false;
    // All writes form one undo step, begun before the first and committed after the last.
    undo_begin_change("set field", targets);
    // The text reader wants a complete line.
    std::string line = format_string("%s = %.*s\n", command.field->name, (int)value.size(), value.data());
    for (Generic_Entity_Reference r : targets)
        if (Entity_Storage *storage = get_entity_storage(r))
            read_fields(line, storage->payload.bytes, entity_type_description(storage->type).info);
    undo_commit_change();
    // Always false: the palette stays open, so next frame the entry shows the new value and more
    // fields can be typed.
    return false;
}

static bool run_level(const Command &) {
    // Puts "level" into the box, so next frame the level provider lists one load entry per level
    // instead of its usual commands.
    set_palette_text("level");
    return false;
}

static bool run_save_level(const Command &) {
    // The saved mark is set only when the save succeeded; the palette closes either way.
    if (save_level()) undo_mark_saved();
    return true;
}

static bool run_save_as(const Command &) { return true; }

// Leaving a level with unsaved changes: the first Enter only asks. True when it may go on.
static bool may_discard_changes(const Command &command) {
    // Goes on at once when nothing is unsaved, or on the second Enter on an entry with the same
    // name. Otherwise it arms the confirmation with this name and refuses. Enter on "open level a"
    // arms it, and Enter again opens; typing or Backspace in between clears the arm.
    if (!undo_status().unsaved_changes || palette.confirm_discard == command.display_name) {
        palette.confirm_discard.clear();
        return true;
    }
    palette.confirm_discard = command.display_name;
    log_print("Palette: %s (\"%s\")", UNSAVED_CHANGES_PROMPT, command.display_name.c_str());
    return false;
}

static bool run_load_level(const Command &command) {
    if (!may_discard_changes(command)) return false;
    // Undo history is cleared after the switch, so undo cannot step back into the previous level.
    open_level_for_editing(command.argument);
    undo_clear();
    return true;
}

// "new level", "open level", "save level as" without a name: the text asks for one.
static bool run_ask_for_name(const Command &command) {
    // "new level" becomes "new level ", so the typed word follows directly and
    // add_typed_name_command then lists the entry that runs.
    set_palette_text(command.display_name + " ");
    return false;
}

// The name rules of saving; false (with the reason shown) when `name` breaks one.
static bool level_name_usable(std::string_view name) {
    // Both the validity rule and the length limit must hold. A refusal goes to the log and to a
    // red message on screen.
    if (is_valid_level_name(name) && name.size() <= LEVEL_NAME_MAX) return true;
    std::string why = format_string("\"%.*s\" is no level name (a plain directory name of at most %llu bytes)",
                                    (int)name.size(), name.data(), (unsigned long long)LEVEL_NAME_MAX);
    log_error("%s", why.c_str());
    show_message(why, 4, Color{1, 0, 0, 1});
    return false;
}

static bool run_new_level(const Command &command) {
    const std::string &name = command.argument;
    // Checks run in this order: name rules, then an existing level of that name, then the discard
    // confirmation. A refused name therefore never arms the confirmation.
    if (!level_name_usable(name)) return false;
    std::vector<std::string> levels = editor_level_names();
    if (std::find(levels.begin(), levels.end(), name) != levels.end()) {
        log_error("A level \"%s\" exists already; \"open level %s\" opens it", name.c_str(), name.c_str());
        show_message(format_string("level %s exists, open it instead", name.c_str()), 4, Color{1, 0, 0, 1});
        return false;
    }
    if (!may_discard_changes(command)) return false;
    new_level_for_editing(name);
    undo_clear();
    return true;
}

static bool run_save_level_as(const Command &command) {
    if (!level_name_usable(command.argument)) return false;
    // The name is checked as for a new level, and the palette closes whether or not the save
    // worked.
    if (save_level_as(command.argument)) undo_mark_saved();
    return true;
}

static bool run_set_material(const Command &command) {
    // A material that fails to load is logged and nothing changes, but the palette still closes.
    Asset<Material> material = load_material(command.argument);
    if (!is_set(material)) {
        log_error("The material \"%s\" could not be loaded", command.argument.c_str());
        return true;
    }
    // n is the count set_selected_material returns, and it is only logged.
    s64 n = set_selected_material(material);
    log_print("Material %s given to %lld selected entities", command.argument.c_str(), (long long)n);
    return true;
}

static bool run_split_brush(const Command &) {
    const Editor_Persisted_State &s = editor.persisted;
    // The camera's orientation is built from the stored pitch and yaw. Its rotated X axis goes to
    // the split with the mouse ray and the translation snap.
    Quaternion q = editor_camera_rotation(s.camera_pitch, s.camera_yaw);
    split_selected_brush(world_rays.mouse_ray, rotate(q, {1, 0, 0}), gizmo.translate_snap);
    return true;
}

static bool run_undo(const Command &) {
    undo();
    return true;
}

static bool run_redo(const Command &) {
    redo();
    return true;
}

static bool run_switch_mode(const Command &) {
    switch_app_mode();
    return true;
}

static bool run_toggle_fullscreen(const Command &) {
    // The new state is passed first, and the flag then follows it.
    toggle_fullscreen(!app.is_fullscreen);
    app.is_fullscreen = !app.is_fullscreen;
    return true;
}

static bool run_toggle_vsync(const Command &) {
    cycle_present_mode();
    return true;
}

static bool run_exit(const Command &) {
    app.quit_requested = true;
    return true;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Providers and ranking
// ---------------------------------------------------------------------------------------------

static Command command(std::string name, Command_Handler handler) {
    // Every provider builds its entries through this helper; all other fields keep their defaults.
    Command c;
    c.display_name = std::move(name);
    c.handler = handler;
    return c;
}

// "<Type>.<field> = <value>" for every written field, values as the entity file has them.
static void add_field_entries(std::vector<Command> &list, Generic_Entity_Reference ref) {
    // A stale reference adds nothing.
    Entity_Storage *storage = get_entity_storage(ref);
    if (!storage) return;
    const Type_Info *info = entity_type_description(storage->type).info;
    // A temporary occupied slot is built around a copy of the storage, with the reference's
    // generation, so entity_file_text can write this one entity's text.
    Slot slot;
    slot.data = *storage;
    slot.gen = ref.gen;
    slot.occupied = true;
    std::string text = entity_file_text(ref.id, ref.gen, slot);
    const char *type_name = entity_type_name(storage->type);
    // The first two lines of the text are passed over, and each line after them becomes one entry.
    // Text with fewer than two newlines adds nothing.
    size_t line_start = text.find('\n');
    line_start = line_start == std::string::npos ? text.size() : text.find('\n', line_start + 1);
    while (line_start != std::string::npos && line_start + 1 < text.size()) {
        size_t begin = line_start + 1;
        size_t end = text.find('\n', begin);
        std::string_view line(text.data() + begin, (end == std::string::npos ? text.size() : end) - begin);
        // A Transform line "position = 1 2 3" gives "Transform.position = 1 2 3", and the field is
        // looked up by the line's first word.
        Command c = command(format_string("%s.%.*s", type_name, (int)line.size(), line.data()), run_field_entry);
        c.entity = ref;
        c.field = find_field(info, line.substr(0, line.find(' ')));
        list.push_back(std::move(c));
        // When end is npos, the loop stops after this last line.
        line_start = end;
    }
}

// "material <name>" for every packed "materials/<name>.mat".
static void add_material_commands(std::vector<Command> &list) {
    for (std::string_view resource : list_resources("materials/")) {
        if (!resource.ends_with(".mat")) continue;
        // Drops the 10 bytes of "materials/" and the 4 of ".mat", so "materials/stone.mat" gives
        // "stone". The argument keeps the full path for loading.
        std::string_view name = resource.substr(10, resource.size() - 14);
        Command c = command(format_string("material %.*s", (int)name.size(), name.data()), run_set_material);
        c.argument = std::string(resource);
        list.push_back(std::move(c));
    }
}

// The fields every selected group has ("<Type>.<field>"), in the first group's order, with the
// shared value or "mixed"; an entry sets the field on all of them.
static void add_shared_field_entries(std::vector<Command> &list, const std::vector<Selected_Group> &groups) {
    // One record per "<Type>.<field>" key, collected across all groups.
    struct Shared {
        std::string key, value;
        const Field_Info *field = nullptr;
        std::vector<Generic_Entity_Reference> entities;
        size_t groups = 0; // how many groups have it
        bool mixed = false;
    };
    std::vector<Shared> shared;
    for (size_t g = 0; g < groups.size(); g++) {
        std::vector<Command> entries;
        add_field_entries(entries, groups[g].transform);
        for (const Generic_Entity_Reference &r : find_referencing_entities(groups[g].transform, false))
            add_field_entries(entries, r);
        for (const Command &e : entries) {
            size_t eq = e.display_name.find(" = ");
            // Entries whose name lacks " = " are skipped.
            if (eq == std::string::npos) continue;
            std::string key = e.display_name.substr(0, eq), value = e.display_name.substr(eq + 3);
            auto found = std::find_if(shared.begin(), shared.end(), [&](const Shared &x) { return x.key == key; });
            if (found == shared.end()) {
                // New keys come only from group 0; later groups can only add to existing ones.
                if (g > 0) continue; // a field the first group lacks is not shared
                shared.push_back({key, value, e.field, {}, 0, false});
                found = shared.end() - 1;
            }
            // Counts each group once, however many of its entities have the key, and only while
            // the key was in every earlier group. A key missing from group 1 stays at 1 and never
            // reaches the full count; with three groups, a key present in all three ends at 3.
            if (found->groups == g) found->groups = g + 1;
            // Any value differing from the first one seen marks the key mixed.
            if (found->value != value) found->mixed = true;
            found->entities.push_back(e.entity);
        }
    }
    // Only keys held by every group are listed. The entry's entity is the first one collected, and
    // entities holds them all.
    for (Shared &x : shared) {
        if (x.groups != groups.size()) continue;
        Command c = command(x.key + " = " + (x.mixed ? std::string(MIXED_VALUE) : x.value), run_field_entry);
        c.field = x.field;
        c.entity = x.entities.front();
        c.entities = std::move(x.entities);
        list.push_back(std::move(c));
    }
}

static void add_editor_commands(std::vector<Command> &list) {
    // These two are always offered; everything after the return needs a selection.
    list.push_back(command("make player spawn", run_make_player_spawn));
    list.push_back(command("make box brush", run_make_box_brush));
    const std::vector<u64> &selected = editor.persisted.selected_entities;
    if (selected.empty()) return;
    for (const Brush_Color_Command &b : BRUSH_COLOR_COMMANDS) {
        Command c = command(b.display_name, run_set_brush_color);
        c.color = b.color;
        list.push_back(std::move(c));
    }
    list.push_back(command("split brush", run_split_brush));
    add_material_commands(list);
    std::vector<Selected_Group> groups = selected_groups();
    // With several groups, only the shared fields are offered, not each entity's own.
    if (groups.size() > 1) {
        add_shared_field_entries(list, groups);
        return;
    }
    const std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 id : selected) {
        // Ids out of range and ids of empty slots are skipped.
        if (id >= slots.size() || !slots[id].occupied) continue;
        // The reference is rebuilt from the slot with its current generation.
        Generic_Entity_Reference entity = {slots[id].data.type, id, slots[id].gen};
        Entity_Reference<Transform> transform = get_transform_reference(entity);
        // Without a transform the search would list every entity holding an unset reference.
        std::vector<Generic_Entity_Reference> group =
            is_null(transform) ? std::vector<Generic_Entity_Reference>{entity} : find_referencing_entities(transform, false);
        // The transform's own fields first: position, rotation and scale can then be typed.
        if (get_entity(transform)) add_field_entries(list, transform);
        // Each entity of the group, in the order find_referencing_entities gives, adds its fields
        // after the transform's.
        for (const Generic_Entity_Reference &r : group) add_field_entries(list, r);
    }
}

// A command that takes a name typed after it: with "<name> <word>" typed, the entry
// "<name> <word>" runs `handler` on the word; otherwise "<name>" asks for the word.
static void add_typed_name_command(std::vector<Command> &list, std::string_view name, Command_Handler handler) {
    std::string_view text = palette_text();
    // The text must be the name, one space and at least one more byte; "new level" and "new level
    // " fall through to the asking entry.
    if (text.size() > name.size() + 1 && text.starts_with(name) && text[name.size()] == ' ') {
        std::string_view word = text.substr(name.size() + 1);
        while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
        if (!word.empty()) {
            // Spaces after the name are trimmed: "new level   cave " gives the entry "new level
            // cave" with the argument "cave".
            Command c = command(format_string("%.*s %.*s", (int)name.size(), name.data(), (int)word.size(), word.data()),
                                handler);
            c.argument = std::string(word);
            list.push_back(std::move(c));
            return;
        }
    }
    // With no word typed, the entry prefills "<name> " when run.
    list.push_back(command(std::string(name), run_ask_for_name));
}

static void add_level_commands(std::vector<Command> &list) {
    // Level commands exist only in the editor.
    if (app.app_mode != App_Mode::Editor) return;
    std::string_view text = palette_text();
    if (text.starts_with("level") || text.starts_with("lvl") || text.starts_with("open level")) {
        // The entries repeat the typed first words so they score well. "open level" keeps both
        // words, and anything else keeps the text up to the first space. "lvl ca" gives "lvl
        // <name>" for each level, and "level" with no space keeps the whole text.
        std::string_view first_words = text.substr(0, text.starts_with("open level") ? 10 : text.find(' '));
        for (const std::string &level : editor_level_names()) {
            Command c = command(format_string("%.*s %s", (int)first_words.size(), first_words.data(), level.c_str()),
                                run_load_level);
            c.argument = level;
            list.push_back(std::move(c));
        }
    } else {
        // This order also decides ties when the list is sorted.
        list.push_back(command("level", run_level));
        list.push_back(command("save level", run_save_level));
        list.push_back(command("save as", run_save_as));
        add_typed_name_command(list, "new level", run_new_level);
        list.push_back(command("open level", run_ask_for_name));
        add_typed_name_command(list, "save level as", run_save_level_as);
    }
    Undo_Status status = undo_status();
    // Undo and redo entries appear in both branches, and only when there is a step; each is named
    // after its step.
    if (!status.undo_name.empty()) list.push_back(command("undo: " + status.undo_name, run_undo));
    if (!status.redo_name.empty()) list.push_back(command("redo: " + status.redo_name, run_redo));
}

// "sensitivity 1.5": the value after the first space; applied at once (main reads the settings
// every frame) and kept in the settings file. The answer shows on the game's screen.
static bool run_player_setting(const Command &c) {
    // The display name carries the value: "sensitivity 1.5" looks up "sensitivity" and sets "1.5".
    // With no space, the value is empty.
    std::string_view name = c.display_name;
    size_t space = name.find(' ');
    const Setting *setting = find_player_setting(name.substr(0, space));
    // An unknown name closes the palette with nothing done.
    if (!setting) return true;
    std::string_view value = space == std::string_view::npos ? std::string_view() : name.substr(space + 1);
    std::string error;
    std::string answer;
    // The settings file is written only after a successful set. The notice shows the stored value
    // as player_setting_text renders it, or else the error text.
    if (set_player_setting(player_settings, *setting, value, error)) {
        write_player_settings(PLAYER_SETTINGS_FILE, player_settings);
        answer = format_string("%s %s", setting->name, player_setting_text(player_settings, *setting).c_str());
        log_print("Setting: %s", answer.c_str());
    } else {
        answer = error;
        log_error("%s", error.c_str());
    }
    // Sent to the match client view as a local notice, stamped with the current time.
    match_client_local_notice(match_client_view(), answer, app.total_time);
    return true;
}

// In the game: one entry per setting, with its current value, or with the typed value once the
// text names the setting.
static void add_settings_commands(std::vector<Command> &list) {
    // Only in the game.
    if (app.app_mode != App_Mode::Game) return;
    std::string_view text = palette_text();
    for (const Setting &s : player_setting_table()) {
        std::string name = s.name;
        // With the text "sensitivity 2", that setting's entry becomes the typed text itself, so
        // Enter sets 2. Other settings keep their "name value" entry, and Enter on one sets its
        // current value again.
        if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == ' ')
            list.push_back(command(std::string(text), run_player_setting));
        else
            list.push_back(command(name + " " + player_setting_text(player_settings, s), run_player_setting));
    }
}

static void add_application_commands(std::vector<Command> &list) {
    list.push_back(command("switch game/editor", run_switch_mode));
    list.push_back(command("toggle fullscreen", run_toggle_fullscreen));
    // Without a Vulkan context the label reads "none".
    const char *mode = vk ? present_mode_name(vk->current_present_mode) : "none";
    list.push_back(command(format_string("toggle vsync (%s)", mode), run_toggle_vsync));
    list.push_back(command("exit", run_exit));
}

// The provider order is the tie order of sort_palette_list. The application provider always adds
// four entries, so the list is never empty, which the modulo in palette_update relies on.
std::vector<Command> build_palette_list() {
    std::vector<Command> list;
    add_editor_commands(list);
    add_level_commands(list);
    add_application_commands(list);
    add_settings_commands(list);
    return list;
}

// Matches greedily in order: each text byte takes its first later occurrence in the name. A match
// scores 1, or 6 right after another match, and matching both first bytes adds 10. "sl" against
// "save level" scores 1+10 for s, 1 for l and 10 for the full match, 22 in all; against "save as"
// only s matches, giving 11.
s64 palette_score(std::string_view name, std::string_view text) {
    s64 score = 0;
    size_t t = 0;
    bool previous_matched = false;
    for (size_t i = 0; i < name.size() && t < text.size(); i++) {
        if (name[i] != text[t]) {
            previous_matched = false;
            continue;
        }
        score += previous_matched ? 6 : 1;
        if (i == 0 && t == 0) score += 10;
        previous_matched = true;
        t++;
    }
    // The 10 bonus needs all of the text matched; otherwise only the partial matches count.
    if (t == text.size()) score += 10;
    return score;
}

void sort_palette_list(std::vector<Command> &list, std::string_view text) {
    // Empty text keeps the providers' order.
    if (text.empty()) return;
    std::vector<std::pair<s64, size_t>> keys;
    keys.reserve(list.size());
    // Negated scores sort ascending, so the best score comes first.
    for (size_t i = 0; i < list.size(); i++) keys.push_back({-palette_score(list[i].display_name, text), i});
    // Ties keep the providers' order: "save" then runs "save level", not "save as".
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<Command> sorted;
    sorted.reserve(list.size());
    for (const auto &k : keys) sorted.push_back(std::move(list[k.second]));
    list = std::move(sorted);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Update and drawing
// ---------------------------------------------------------------------------------------------

static void draw_box(Asset<Sprite> box, Vector2 position, Vector2 size, Color srgb, f32 alpha) {
    // Only the alpha of the colour is replaced.
    srgb.a = alpha;
    add_sprite(*current_sprite_batch, box, position, size, srgb);
}

static void draw_palette(const std::vector<Command> &list) {
    // Without a renderer or sprite batch nothing is drawn, but palette_update still runs the
    // entry.
    if (!render || !current_sprite_batch) return;
    // Makes sure the palette's layer exists. The previous layer is restored at the end so later
    // drawing is unaffected.
    ensure_render_layers(RENDER_LAYER_COMMAND_PALETTE + 1);
    u8 previous_layer = render->current_render_layer;
    render->current_render_layer = RENDER_LAYER_COMMAND_PALETTE;

    f32 w = (f32)app.client_width, h = (f32)app.client_height;
    // The text box is half the window wide, starts a quarter in from the left, and sits 316 pixels
    // above the middle.
    Vector2 panel = {w / 4, h / 2 - 316};
    Asset<Sprite> box = find_asset<Sprite>("uibox");
    // A faint tint over the whole window.
    draw_box(box, {0, 0}, {w, h}, {0.1f, 0.2f, 0.3f, 1}, 0.1f);
    draw_box(box, panel, {w / 2, 32}, {0.1f, 0.1f, 0.12f, 1}, 0.9f);
    Camera &camera = render->camera_screen;
    const f32 size = 18;
    std::string_view text = palette_text();
    Vector2 text_position = {panel.x + 16, panel.y + 22};
    if (text.empty())
        draw_text(camera, " > command pallete: start typing commands...", size, text_position, {1, 1, 1, 0.5f});
    else
        draw_text(camera, " > " + std::string(text), size, text_position, {1, 1, 1, 1});
    // This prompt is drawn above the box while a discard waits for its second Enter.
    if (!palette.confirm_discard.empty())
        draw_text(camera, UNSAVED_CHANGES_PROMPT, size, {panel.x + 16, panel.y - 10}, srgb_to_linear(Color{1, 0.4f, 0.3f, 1}));

    f32 n = (f32)list.size();
    // The list backing holds rows 32 pixels apart below the box, with a 12 pixel margin.
    draw_box(box, {panel.x, panel.y + 32}, {w / 2, 32 * n + 12}, {0.4f, 0.3f, 0.12f, 1}, 0.9f);
    for (size_t i = 0; i < list.size(); i++) {
        // Highlights the entry at the folded selection.
        bool selected = (s64)i == palette.palette_selection;
        Color color = selected ? srgb_to_linear(Color{1, 1, 0.7f, 1}) : Color{1, 1, 1, 0.5f};
        draw_text(camera, list[i].display_name, size, {panel.x + 46, panel.y + 26 + 32 * (f32)(i + 1)}, color);
    }
    render->current_render_layer = previous_layer;
}

void palette_update() {
    // Nothing happens while the palette is closed.
    if (!palette.palette_open) return;
    std::vector<Command> list = build_palette_list();
    sort_palette_list(list, palette_text());
    s64 n = (s64)list.size();
    // Folds the selection into the list: with 5 entries, 5 becomes 0 and -1 becomes 4.
    s64 r = palette.palette_selection % n;
    palette.palette_selection = r < 0 ? n - 1 : r;
    // Drawing comes before running, so this frame shows the list from before the handler ran.
    draw_palette(list);
    if (palette.palette_execute) {
        const Command &entry = list[(size_t)palette.palette_selection];
        log_print("Palette runs \"%s\"", entry.display_name.c_str());
        // An entry with no handler leaves the palette open.
        bool close = entry.handler ? entry.handler(entry) : false;
        palette.palette_execute = false;
        // The handler's result decides whether the palette closes; Enter is consumed either way.
        palette.palette_open = !close;
    }
}
