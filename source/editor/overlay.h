// overlay: what the editor draws over the 3D view. Clickable name labels at labelled entities
// near the camera (a second way to select), outlines around selected mesh entities, the status
// line, and the timed notifications of core/notifications. Everything is queued
// into the frame's render queues and sprite batch; only the notification list lives on.
// Called by the editor every frame in editor mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "core/input.h"

constexpr f32 LABEL_MAX_DEPTH = 40;  // clip-space z
constexpr f32 LABEL_FONT_SIZE = 14;
constexpr f32 NOTIFICATION_FONT_SIZE = 18;

struct Entity_Label {
    u64 slot = 0;
    Vector2 position; // text origin, pixels
    f32 fade = 0;     // alpha of box and text
    Vector2 box_position, box_size;
    Color box_color;  // sRGB, alpha = fade
};

// The label place of a world point: false when it is too deep, behind the camera or off screen.
bool project_label(const Matrix4 &view_projection, Vector3 p, Vector2 screen, Vector2 *position, f32 *fade);

// The editor's selection as the overlay sees it: slot indices and the primary one.
struct Label_Selection {
    std::vector<u64> &selected;
    u64 &primary;
};

// Labels of every labelled entity (one per transform, lowest slot first), queued for drawing
// when a renderer exists. A left click inside a box selects that entity when the selection is
// empty or already holds it, and consumes the click (Mouse_Click_1_Handled in `editor_flags`).
std::vector<Entity_Label> draw_entity_labels(const Matrix4 &view_projection, Vector2 screen, Vector2 mouse,
                                             Button_State left_button, Label_Selection selection, u64 &editor_flags);
// Outlines of the selected mesh entities.
void draw_selection_outlines(const std::vector<u64> &selected);
// Expires and draws the notifications along the bottom edge.
void draw_notifications();
// "% | %" mode and space, then whatever the editor adds (undo step, unsaved changes).
void draw_status_line(std::string_view text);
