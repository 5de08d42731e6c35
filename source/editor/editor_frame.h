// editor_frame: the editor's frame in editor mode, above its state, undo and the group
// operations. Owns the keyboard shortcuts (Control + S, Control + D, Delete, F8's request), the
// status line, and the interaction: picking results, labels, and gizmo drags recorded as undo
// steps. main calls editor_update, then editor_interaction, once per update in editor mode.
#pragma once

#include <string>
#include <vector>

#include "base/base.h"
#include "core/input.h"

// What the app tells the editor each update.
struct Editor_Frame_Input {
    bool palette_open = false; // the palette has the keyboard: no shortcut, no camera step
    std::string app_status;    // the app's part of the status line (a running build); may be empty
};

// Camera, shortcuts and status line; `events` are the update's input events. Returns true when
// F8 asked for a hot reload (the app starts it); the rest of the update is then skipped.
bool editor_update(const std::vector<Input_Event> &events, f32 dt, const Editor_Frame_Input &frame = {});
// Picking result, entity submission, outlines, notifications, labels, gizmo, picking request.
void editor_interaction();

// "Translate | Global | Brush_Entity 12 | <app status> | undo: move brush | unsaved changes".
std::string editor_status_text(std::string_view app_status);
