// Linked against the headless set alone (no window, GPU or sound libraries): if any module of it
// reached for SDL, Vulkan or PortAudio, this program would not link. Running it walks a level
// through the entity store, the text format and the packed resources.

#include <cstdio>

#include "assets/assets.h"
#include "assets/resources.h"
#include "core/input.h"
#include "core/log.h"
#include "platform/platform.h"
#include "world/entity.h"
#include "world/level.h"
#include "world/serialization.h"

int main() {
    log_set_console_enabled(false);
    f64 start = platform_seconds();
    input_init();
    update_input(); // no pump installed: nothing to read, nothing to crash
    Entity_Reference<Transform> t = create_entity<Transform>();
    apply_pending_creations();
    if (!get_entity(t)) return 1;
    Slot slot = entity_store.entity_slots[t.id];
    std::vector<Slot> back = read_entity_files({{"0_0", entity_file_text(t.id, slot.gen, slot)}});
    if (back.size() <= t.id || back[t.id].data.type != Entity_Type::Transform) return 2;
    if (!load_level("testing") || entities_of_type(Entity_Type::Brush_Entity).empty()) return 3;
    if (is_set(load_texture("default_texture.png"))) return 4; // no GPU: not found, as designed
    free_level_memory();
    clear_entity_store();
    if (platform_seconds() < start) return 5;
    puts("headless set ok");
    return 0;
}
