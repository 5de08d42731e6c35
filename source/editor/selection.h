// selection: the editor's selection as groups. A selected entity stands for its group (its
// Transform and every entity using it); several groups can be selected (Shift + click, Shift +
// drag). Owns the group list of the selection, the rectangle test, dropping entries that no
// longer resolve, and moving or rotating all selected groups about their common centre. Reads
// the editor's selection (editor/editor); called by the editor's frame (editor_frame), the
// group operations, clipboard and the palette.
#pragma once

#include <vector>

#include "base/base.h"
#include "world/entity.h"

// One selected group: the selected entity that stands for it and its transform.
struct Selected_Group {
    Generic_Entity_Reference entity;
    Entity_Reference<Transform> transform;
};

// The resolving selected entities with a transform, one per transform, in selection order.
std::vector<Selected_Group> selected_groups();
// The slot as a reference with its current type and generation; false when it is not occupied.
bool slot_reference(u64 slot, Generic_Entity_Reference *out);

// Drops selected slots that no longer hold an entity with a resolving transform; when the
// primary is dropped the last remaining one becomes primary. Returns whether anything changed.
bool prune_selection();

// The entities whose group origin (transform position) projects inside the screen rectangle
// spanned by corners `a` and `b` (pixels, y down), one per transform: the lowest slot using it.
std::vector<u64> entities_in_rectangle(const Matrix4 &view_projection, Vector2 screen, Vector2 a, Vector2 b);

// The mean of the groups' transform positions (zero for none).
Vector3 groups_centre(const std::vector<Selected_Group> &groups);

// A move or rotation of several groups as one: the gizmo drags `proxy` (at the common centre,
// no rotation at the start) and every group follows it.
struct Group_Move_Start {
    Entity_Reference<Transform> transform;
    Vector3 position;
    Quaternion rotation;
};
struct Group_Move {
    Transform proxy;       // what the gizmo changes
    Vector3 start_centre;  // the proxy's position when the move began
    std::vector<Group_Move_Start> starts;
};
// The proxy starts at the common centre truncated to `step`: the gizmo's snapped positions are
// then whole steps away from it, and every group keeps its offset from the grid.
Group_Move begin_group_move(const std::vector<Selected_Group> &groups, f32 step);
// Places every group as the proxy says: the proxy's rotation turns each group about the start
// centre, then its translation moves them all.
void apply_group_move(const Group_Move &move);
