// editor_frame: the editor's frame in editor mode, above its state, undo, the group operations
// and the clipboard. Owns the keyboard shortcuts (Control + S, D, C, V; Delete; Escape; [ and ];
// K splits; F focuses; F8's request), the status line, and the interaction: picking results
// (Shift adds), labels, the Shift + drag rectangle, and gizmo drags (of several groups at once)
// recorded as undo steps. main calls editor_update, then editor_interaction, once per update in editor mode.
#pragma once

#include <string>
#include <vector>

#include "base/base.h"
#include "core/input.h"

struct Selected_Group;

constexpr Key_Code KEY_LEFT_BRACKET = 0xDB, KEY_RIGHT_BRACKET = 0xDD; // [ and ]

// What the app tells the editor each update.
struct Editor_Frame_Input {
    bool palette_open = false; // the palette has the keyboard: no shortcut, no camera step
    std::string app_status;    // the app's part of the status line (a running build); may be empty
};

// What the editor hands back to the app.
struct Editor_Frame_Output {
    bool hot_reload = false;  // F8: the app starts it; the rest of the update was skipped
    bool escape_used = false; // Escape cleared the selection: it must not also open the palette
};

// Camera, shortcuts and status line; `events` are the update's input events.
Editor_Frame_Output editor_update(const std::vector<Input_Event> &events, f32 dt, const Editor_Frame_Input &frame = {});
// Picking result, entity submission, outlines, notifications, labels, gizmo, picking request.
void editor_interaction();

// "Translate | Global | grid 0.25, 9 deg | Brush_Entity 12 | <app status> | undo: move brush |
// unsaved changes".
std::string editor_status_text(std::string_view app_status);
// F: where the camera target goes to frame the groups, looking along `forward`.
Vector3 focus_camera_target(const std::vector<Selected_Group> &groups, Vector3 forward, f32 fov_degrees);
