// Fuzzes the client's record reader: the input, cut into 128-byte records, arrives from one
// server as the client thread reads it; after every record the game thread applies what was
// handed over and runs a tick (prediction, reconciliation, opponents, snowballs). It fails when
// a player or snowball holds a value that is not finite. Built only with -DMORVANE_FUZZ=ON.
//
// A Player_State far from the client's tick is left out: bounding that replay is another
// change's (the client replays every tick since, by design until then).

#include "fuzz_common.h"
#include "game/player.h"
#include "net/client.h"
#include "net/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = [] {
        log_set_console_enabled(false);
        app.is_server = false;
        app.app_mode = App_Mode::Game;
        return true;
    }();
    (void)started;
    fuzz_make_world();
    app.current_tick = 0;
    app.ticks_in_front_of_server = 5;
    client_begin_run();
    for (size_t at = 0; at + sizeof(Net_Message) <= size; at += sizeof(Net_Message)) {
        Net_Message m;
        memcpy((void *)&m, data + at, sizeof m);
        if (m.type == Net_Message_Type::Player_State) {
            u64 t = m.payload.player_state.tick, now = app.current_tick;
            if ((t > now ? t - now : now - t) > 64 * 10 || t > ~0ull - 64 * 20) continue;
        }
        client_receive(m);
        Player_Input input;
        input.tick = app.current_tick;
        input.flags = (Player_Input_Flags)(at / 128 % 64);
        input.delta_view = {(f32)(at % 7) - 3, (f32)(at % 11) - 5};
        session_tick(input);
        app.current_tick += 1;
        apply_pending_creations();
        fuzz_check_world();
        if (Player_Network_State_Client *local = client_local_state()) local->output_message_queue.clear();
    }
    client_end_run();
    fuzz_free_world();
    return 0;
}
