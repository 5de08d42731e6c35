// clipboard: copy and paste of entity groups as entity text, the level files' format: one
// entity file after another ("<id>|<gen>", "TYPE(<type>)", field lines). Pasting gives every
// entity a new id, points references inside the pasted set at the new entities (references to
// anything else become null: in another level they would name an unrelated entity), moves the
// groups so their common centre lands on a given point and selects them; one undo step.
// Control + C and Control + V (editor_frame) go through the system clipboard of the window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "render/rendering.h"
#include "world/serialization.h"

struct Selected_Group;

// Every entity of the groups (each transform and everything using it), in slot order.
std::string groups_entity_text(const std::vector<Selected_Group> &groups);

// Splits entity text into entity files. False when it is not entity text: empty, not starting
// with an entity header, or with a header whose type is unknown.
bool split_entity_text(std::string_view text, std::vector<Serialized_Entity> *files);

struct Paste_Result {
    bool ok = false;
    std::string error;      // why nothing was pasted
    std::vector<u64> selected; // one slot per pasted group (the new selection)
    u64 entity_count = 0;
};
// Creates the entities of `text` (pending until the end of the frame) with their group centre
// moved to `target` by a whole number of `step`s. Nothing is created when the text is refused.
Paste_Result paste_entity_text(std::string_view text, Vector3 target, f32 step);

// The shortcuts: copy the selection to the clipboard; paste from it where the mouse ray meets
// the level's brushes (else 5 units in front of the camera), select the pasted groups.
void copy_selection();
void paste_at(const Ray &mouse_ray, Vector3 camera_position, Vector3 camera_forward, f32 step);
