// palette: the command palette, the program's only menu. Tab or Escape opens a text box over the
// middle of the window; the list below it is rebuilt every frame from three providers (editor
// commands with the selected entities' fields, level commands, application commands), ordered
// by how well each name matches the typed text, and Enter runs the highlighted entry. A new
// command is one handler plus one line in its provider; commands that take a word after their
// name ("new level NAME") list the entry for the typed text (see add_typed_name_command).
// main hands it the input events (after every tick in the game, after the editor in the editor)
// and calls palette_update once per frame at the end of the update. Main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "world/entity.h"

struct Input_Event;

struct Command;
// True closes the palette after running.
typedef bool (*Command_Handler)(const Command &command);

struct Command {
    std::string display_name;
    Command_Handler handler = nullptr;
    // What some handlers need beyond the name: the entity and field of a field entry, the colour
    // of a colour command.
    Generic_Entity_Reference entity;
    const Field_Info *field = nullptr;
    Color color;
    // A field shared by several selected groups: every entity the entry sets (entity is the first).
    std::vector<Generic_Entity_Reference> entities;
    std::string argument; // a level or material name the command takes
};

constexpr s64 PALETTE_TEXT_CAPACITY = 1024;

struct Palette_State {
    bool palette_open = false;
    char palette_text[PALETTE_TEXT_CAPACITY] = {};
    s64 palette_text_count = 0;
    s64 palette_selection = 0; // into this frame's list
    bool palette_execute = false; // Enter was pressed; consumed by the next update
    // A command that would drop unsaved changes waits for a second Enter on the same entry.
    std::string confirm_discard;
};
extern Palette_State palette;

std::string_view palette_text();
void set_palette_text(std::string_view text); // cut to the capacity

// Returns whether anything changed.
bool palette_handle_input(const std::vector<Input_Event> &events);
// While open: builds and sorts the list, draws it (when there is a renderer) and runs the entry
// when Enter was pressed.
void palette_update();

// "shared = value" of several groups' fields: the value, or "mixed" where they differ.
constexpr const char *MIXED_VALUE = "mixed";
constexpr const char *UNSAVED_CHANGES_PROMPT = "unsaved changes: Enter again to discard";

// How well `name` matches `text`; higher is better.
s64 palette_score(std::string_view name, std::string_view text);
// This frame's list in the providers' order, then sorted best first when text was typed.
std::vector<Command> build_palette_list();
void sort_palette_list(std::vector<Command> &list, std::string_view text);
