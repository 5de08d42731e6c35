// overlay: labels, selection outlines, the status line and notifications.

#include "editor/overlay.h"

#include <algorithm>

#include "core/app_state.h"
#include "core/notifications.h"
#include "render/picking.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"
#include "world/entity.h"

// Row r (0-based) of M times (p, 1).
static f32 row_dot(const Matrix4 &m, int r, Vector3 p) {
    // The matrix is indexed row-major (m[r*4 + c]), and p is treated as a point with w = 1.
    return m.m[r * 4] * p.x + m.m[r * 4 + 1] * p.y + m.m[r * 4 + 2] * p.z + m.m[r * 4 + 3];
}

bool project_label(const Matrix4 &vp, Vector3 p, Vector2 screen, Vector2 *position, f32 *fade) {
    // Depth and w are checked before x and y are computed; the negated test also rejects NaN.
    f32 z = row_dot(vp, 2, p), w = row_dot(vp, 3, p);
    if (!(z <= LABEL_MAX_DEPTH && w > 0)) return false;
    // Maps normalised device coordinates to pixels with y flipped so that 0 is the top; for
    // example, NDC x = 0 on a 1280-pixel width gives 640.
    f32 x = (row_dot(vp, 0, p) / w + 1) * 0.5f * screen.x;
    f32 y = (1 - row_dot(vp, 1, p) / w) * 0.5f * screen.y;
    if (y <= 0 || x <= 0 || y >= screen.y || x >= screen.x) return false;
    // Depth is clamped to [0,1] and the fade falls off quadratically: z = 20 gives depth 0.5 and
    // fade 0.25.
    f32 depth = std::min(std::max(z / LABEL_MAX_DEPTH, 0.0f), 1.0f);
    *position = {x, y};
    *fade = (1 - depth) * (1 - depth);
    return true;
}

// Selected slots as a bit per slot: hundreds of selected entities are looked up per label.
static std::vector<u8> selected_marks(const std::vector<u64> &selected, size_t slot_count) {
    // One byte per slot; selected ids beyond the slot count are ignored.
    std::vector<u8> marks(slot_count);
    for (u64 slot : selected)
        if (slot < slot_count) marks[slot] = 1;
    return marks;
}

std::vector<Entity_Label> draw_entity_labels(const Matrix4 &vp, Vector2 screen, Vector2 mouse, Button_State left,
                                             Label_Selection selection, u64 &flags) {
    std::vector<Entity_Label> labels;
    // Marks transforms that already carry a label, so each group gets only one: the lowest slot
    // that reaches it.
    std::vector<u8> labelled_transforms(entity_store.entity_slots.size()); // by transform id
    // Every label of a type shows the same text: it is shaped and built once, then drawn at
    // each place (thousands of labels would otherwise shape and allocate one run each).
    std::vector<std::pair<Entity_Type, GPU_Shaped_Text>> runs;
    // The cache is searched linearly; it holds at most one run per entity type.
    auto run_of = [&](Entity_Type type) -> const GPU_Shaped_Text & {
        for (const auto &r : runs)
            if (r.first == type) return r.second;
        runs.push_back({type, build_text_run(entity_type_name(type), LABEL_FONT_SIZE)});
        return runs.back().second;
    };
    Asset<Sprite> uibox = render ? get_sprite("uibox") : Asset<Sprite>{};
    const f32 descender = LABEL_FONT_SIZE * text_state.font.msdf_font.metrics.descender;
    std::vector<Slot> &slots = entity_store.entity_slots;
    const std::vector<u8> selected = selected_marks(selection.selected, slots.size());
    for (u64 j = 0; j < slots.size(); j++) {
        const Slot &slot = slots[j];
        // Transforms and mesh entities are never labelled.
        if (!slot.occupied || slot.data.type == Entity_Type::Transform || slot.data.type == Entity_Type::Mesh_Entity)
            continue;
        Entity_Reference<Transform> t = get_transform_reference({slot.data.type, j, slot.gen});
        const Transform *transform = get_entity(t);
        if (!transform) continue;
        // A transform id can lie past the initial size, so the marks grow on demand.
        if (t.id >= labelled_transforms.size()) labelled_transforms.resize(t.id + 1);
        if (labelled_transforms[t.id]) continue;
        // The transform is marked before projection, so an off-screen group is not relabelled
        // through a later member.
        labelled_transforms[t.id] = 1;
        Entity_Label label;
        label.slot = j;
        if (!project_label(vp, transform->position, screen, &label.position, &label.fade)) continue;

        f32 w = 0;
        if (render) {
            const GPU_Shaped_Text &run = run_of(slot.data.type);
            queue_text_run(render->camera_screen, run, label.position, srgb_to_linear(Color{0, 0, 0, label.fade}));
            // Without a renderer the width stays 0, but the box still gets 16 pixels for hit
            // testing.
            w = run.size.x;
        }
        label.box_position = {label.position.x - 8, label.position.y - 5 + 4 * descender};
        label.box_size = {w + 16, 12 - 4 * descender};
        bool inside = mouse.x > label.box_position.x && mouse.y > label.box_position.y &&
                      mouse.x < label.box_position.x + label.box_size.x &&
                      mouse.y < label.box_position.y + label.box_size.y;
        if (inside) {
            label.box_color = {0.6f, 0.7f, 1.0f, label.fade};
            // Only a press in this very frame counts.
            if (left == (Pressed | This_Frame)) {
                bool other_selected = !selection.selected.empty() && j != selection.primary;
                // Selects the label's entity only when no other entity is the primary selection
                // and this one is not already marked.
                if (!other_selected && !selected[j]) {
                    selection.selected = {j};
                    selection.primary = j;
                    flags |= Mouse_Click_1_Handled;
                }
            }
        } else {
            // Selected labels get a pale yellow box, others a white one; both carry the label's
            // fade as alpha.
            label.box_color = selected[j] ? Color{1.0f, 1.0f, 0.8f, label.fade} : Color{1, 1, 1, label.fade};
        }
        if (render && current_sprite_batch)
            add_sprite(*current_sprite_batch, uibox, label.box_position, label.box_size, label.box_color);
        labels.push_back(label);
    }
    return labels;
}

void draw_selection_outlines(const std::vector<u64> &selected) {
    // The line pipeline is looked up once per call and shared by every outline.
    Asset<Pipeline> line = find_asset<Pipeline>("pipeline:unlit_color_line");
    for (u64 slot : selected) {
        if (slot >= entity_store.entity_slots.size()) continue;
        const Slot &s = entity_store.entity_slots[slot];
        if (!s.occupied || s.data.type != Entity_Type::Mesh_Entity) continue;
        // The mesh payload is read only after the type check above.
        const Mesh_Entity &m = s.data.payload.mesh;
        const Transform *t = get_entity(m.transform);
        if (!t) continue;
        Render_Mesh item;
        item.color = {1, 1, 1, 1};
        // Rotation first, then translation; no scale is applied.
        item.transform = make_translation(t->position) * make_rotation(t->rotation);
        item.mesh = m.mesh;
        item.pipeline = line;
        queue_mesh(item);
    }
}

void draw_notifications() {
    std::vector<Display_Message> &list = notifications.messages;
    // Messages run left to right, starting 32 pixels in from the bottom-left corner.
    f32 x = 32, y = (f32)app.client_height - 32;
    for (size_t i = 0; i < list.size();) {
        const Display_Message &m = list[i];
        // Expired or empty messages are removed; i is not advanced, so the record moved into this
        // place is checked next.
        if (m.display_start + m.duration < app.total_time || m.text.empty()) {
            // The last record takes its place: the order is not kept.
            list[i] = std::move(list.back());
            list.pop_back();
            continue;
        }
        if (render) {
            // A black copy offset by one pixel is drawn first as a shadow.
            draw_text(render->camera_fixed, m.text, NOTIFICATION_FONT_SIZE, {x + 1, y + 1}, {0, 0, 0, 1});
            f32 w = draw_text(render->camera_fixed, m.text, NOTIFICATION_FONT_SIZE, {x, y}, srgb_to_linear(m.color));
            // The position advances only when text was actually drawn.
            x += w + 32;
        }
        i++;
    }
}

void draw_status_line(std::string_view text) {
    if (!render) return;
    GPU_Shaped_Text run = build_text_run(text, LABEL_FONT_SIZE);
    // Empty text draws neither the box nor the text.
    if (run.vertex_count == 0) return;
    const Vector2 at = {4, (f32)app.client_height - 4};
    // Black text stays readable over dark geometry and shadows on a pale box, as the labels do.
    if (current_sprite_batch) {
        const f32 descender = LABEL_FONT_SIZE * text_state.font.msdf_font.metrics.descender;
        add_sprite(*current_sprite_batch, get_sprite("uibox"), {at.x - 4, at.y - LABEL_FONT_SIZE + 2 * descender},
                   {run.size.x + 8, LABEL_FONT_SIZE - 3 * descender}, {1, 1, 1, 0.7f});
    }
    queue_text_run(render->camera_fixed, run, at, {0, 0, 0, 1});
}
