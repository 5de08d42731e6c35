// Linked against the headless set alone (no window, GPU or sound libraries): if any module of it
// reached for SDL, Vulkan or PortAudio, this program would not link. Running it walks a level
// through the entity store, the text format and the packed resources, then plays a short game
// run as the dedicated server does: the server thread on a loopback port, the session's ticks,
// and a player driven by a bot's inputs.

#include <cstdio>

#include "assets/assets.h"
#include "assets/resources.h"
#include "core/app_state.h"
#include "core/input.h"
#include "core/log.h"
#include "game/player.h"
#include "net/headless.h"
#include "net/server.h"
#include "net/session.h"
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

    app.is_server = true;
    app.server_address = "127.0.0.1";
    app.server_port = 0; // any free port
    if (!begin_game_run({})) return 6;
    for (int i = 0; i < 500 && server_bound_port() == 0; i++) platform_sleep_seconds(0.01);
    if (server_bound_port() == 0) return 7;
    Entity_Reference<Player_1st_Person> walker = spawn_player(pick_spawn_position(), nullptr, Network_Role::Server);
    apply_pending_creations();
    Vector3 from = get_entity(get_entity(walker)->transform)->position;
    for (int i = 0; i < 64; i++) {
        session_begin_frame();
        session_tick({});
        Player_1st_Person *p = get_entity(walker);
        step_player(*p, *get_entity(p->transform), generate_bot_input(app.current_tick, true));
        app.current_tick += 1;
        apply_pending_creations();
    }
    Vector3 to = get_entity(get_entity(walker)->transform)->position;
    end_game_run();
    if (!(length(to - from) > 1)) return 8; // a second of walking forward
    free_level_memory();
    clear_entity_store();
    if (platform_seconds() < start) return 5;
    puts("headless set ok");
    return 0;
}
