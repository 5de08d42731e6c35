// Fuzzes the server's record reader: the input, cut into 128-byte records, arrives from one
// client as the server thread reads it; after every record the game thread runs a tick (the
// player takes its input, steps, throws, and its state is broadcast). It fails when a player's
// state or a record the server queues is not finite. Built only with -DMORVANE_FUZZ=ON (clang).

#include <vector>

#include "fuzz_common.h"
#include "game/player.h"
#include "net/server.h"
#include "net/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = [] {
        log_set_console_enabled(false);
        app.is_server = true;
        app.app_mode = App_Mode::Game;
        return true;
    }();
    (void)started;
    fuzz_make_world();
    app.current_tick = 1000;
    server_begin_run();
    alignas(8) static u8 fake_peer[8]; // never dereferenced: nothing flushes the queues here
    Player_Network_State_Server *client = server_create_host_state();
    Player_Network_State_Server *other = server_create_host_state();
    client->peer = other->peer = (ENetPeer *)fake_peer;
    client->player = spawn_player({0, 0.1f, 0}, client, Network_Role::Server, client->player_id);
    spawn_player({0, 0.1f, 2}, other, Network_Role::Server, other->player_id);
    apply_pending_creations();

    for (size_t at = 0; at + sizeof(Net_Message) <= size; at += sizeof(Net_Message)) {
        Net_Message m;
        memcpy((void *)&m, data + at, sizeof m);
        server_receive_record(*client, m, app.current_tick);
        session_tick({});
        app.current_tick += 1;
        apply_pending_creations();
        fuzz_check_world();
        for (Player_Network_State_Server *s : {client, other}) {
            for (const Net_Message &out : s->output_message_queue)
                if (!net_record_is_sane(out)) fuzz_fail("the server queued a record that is not sane");
            s->output_message_queue.clear();
        }
    }
    client->peer = other->peer = nullptr;
    server_end_run();
    fuzz_free_world();
    return 0;
}
