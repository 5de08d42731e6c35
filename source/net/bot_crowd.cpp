// bot_crowd: light bots sharing one thread; each has its own ENet host, so the server sees
// separate connections exactly as from separate machines.

#include "net/bot_crowd.h"

#include <enet/enet.h>

#include <cmath>
#include <unordered_map>

#include "core/app_state.h"
#include "core/log.h"
#include "net/compact_stream.h"
#include "net/transport.h"
#include "platform/platform.h"

// One bot's connection and simulated client. peer->data points at this element inside crowd.bots,
// which is why that vector is sized before any peer stores the pointer.
struct Crowd_Bot {
    ENetHost *host = nullptr;
    ENetPeer *peer = nullptr;
    s64 index = 0;
    bool connected = false, joined = false, gone = false;
    u16 player_id = 0;
    u64 current_tick = 0;
    // How many ticks the bot's clock runs ahead of the server's; the server's adjust_tick moves
    // it.
    s64 ticks_in_front_of_server = 5;
    s64 extra_ticks = 0, skipped_ticks = 0; // from the server's adjustments, due next tick
    Vector3 position;
    f32 yaw = 0;
    Player_Input last_sent;
    u64 last_sent_tick = 0;
    std::unordered_map<u16, Vector3> others; // opponents' last reported feet positions
};

struct Crowd {
    std::vector<Crowd_Bot> bots;
    // Counts every record received by any bot, for the rate in the ten-second report.
    u64 records_received = 0;
};
static Crowd crowd;

static void on_connect(ENetPeer *peer) {
    if (auto *bot = (Crowd_Bot *)peer->data) bot->connected = true;
}

// A gone bot is still serviced but is no longer counted as live or ticked. The log line appears
// only for one that had connected.
static void on_disconnect(ENetPeer *peer) {
    auto *bot = (Crowd_Bot *)peer->data;
    if (!bot) return;
    if (bot->connected) log_print("Bot %lld lost its connection.", (long long)bot->index);
    bot->connected = false;
    bot->gone = true;
}

// Example: lead 5 and adjust -3. The first step takes the lead to 4 and schedules one skipped
// tick; the other two steps do nothing. Each positive step adds one to the lead and one extra
// tick.
static void apply_adjustment(Crowd_Bot &bot, s8 adjust) {
    // The same rule as a full client: a step back never takes the lead below 4.
    for (; adjust < 0; adjust++)
        if (bot.ticks_in_front_of_server >= 5) bot.ticks_in_front_of_server--, bot.skipped_ticks++;
    for (; adjust > 0; adjust--) bot.ticks_in_front_of_server++, bot.extra_ticks++;
}

static void on_receive(ENetPeer *peer, const Net_Message &m) {
    auto *bot = (Crowd_Bot *)peer->data;
    if (!bot) return;
    crowd.records_received++;
    // Adjustments count only once joined, so the Game_Connect record that joins sets the clock
    // without one.
    if (bot->joined) apply_adjustment(*bot, m.adjust_tick);
    const Net_Message_Payload &p = m.payload;
    switch (m.type) {
    case Net_Message_Type::Game_Connect:
        if (bot->joined) return;
        bot->joined = true;
        bot->player_id = p.game_connect.player_id;
        bot->position = p.game_connect.spawn_position;
        // A server tick of 1000 with the initial lead of 5 starts the bot at 1005.
        bot->current_tick = p.game_connect.server_tick + (u64)bot->ticks_in_front_of_server;
        return;
    case Net_Message_Type::Player_State:
        bot->position = p.player_state.position;
        bot->yaw = p.player_state.yaw;
        return;
    // others holds each opponent's latest feet. An entry is added on spawn or state and removed on
    // leave, and bot_input aims from it.
    case Net_Message_Type::Opponent_Spawn: bot->others[p.opponent_spawn.player_id] = p.opponent_spawn.position; return;
    case Net_Message_Type::Opponent_State: bot->others[p.player_state.player_id] = p.player_state.position; return;
    case Net_Message_Type::Opponent_Leave: bot->others.erase(p.opponent_leave.player_id); return;
    case Net_Message_Type::Net_Features: {
        // A crowd bot takes what a real client takes, so the load is what real clients cost;
        // --net-parts-only keeps it on the 128-byte records.
        if (network_settings.parts_only) return;
        Net_Message answer = make_net_message(Net_Message_Type::Net_Features);
        // The answer accepts only offered features that NET_FEATURES_ALL contains.
        answer.payload.features.features = p.features.features & NET_FEATURES_ALL;
        net_send_packet(bot->peer, answer);
        return;
    }
    case Net_Message_Type::Opponent_States: {
        // Kept static so it is reused across records and keeps its capacity; all bots share one
        // thread.
        static std::vector<Compact_State> states;
        u64 tick = 0;
        if (!compact_decode(p.bytes, &tick, states)) return;
        for (const Compact_State &c : states)
            if (c.player_id != bot->player_id) bot->others[c.player_id] = c.position;
        return;
    }
    default: return;
    }
}

// Like --bot: phases of two seconds of walking, strafing and turning, a jump now and then, and
// with someone within 30 units, turning to them and throwing once roughly facing them.
static Player_Input bot_input(const Crowd_Bot &bot, u64 tick) {
    Player_Input in;
    in.tick = tick;
    Player_Input_Flags flags = Player_Input_Flags::Forward;
    // r changes only every 128 ticks, which gives the phases; the index term gives each bot its
    // own value.
    u32 r = hash_mix((tick / 128) * 7919 + 13 + (u64)bot.index * 104729);
    if (r % 3 == 1) flags |= Player_Input_Flags::Left;
    if (r % 5 == 2) flags |= Player_Input_Flags::Right;
    // The base turn per tick is one of -2.25 to 2.25, in steps of 0.75.
    f32 turn = (f32)((s32)(r % 7) - 3) * 0.75f;
    if (hash_mix(tick + (u64)bot.index) % 90 == 0) flags |= Player_Input_Flags::Jump;

    // The nearest opponent within 30 units wins, because each closer one lowers best and
    // overwrites turn and aiming. Example: yaw 170 and wanted -170. remainderf gives 20, so turn
    // is clamped to 6 and the bot is not aiming yet.
    f32 best = 30;
    bool aiming = false;
    for (const auto &[id, where] : bot.others) {
        Vector3 d = where - bot.position;
        f32 distance = length(d);
        if (distance >= best) continue;
        best = distance;
        f32 wanted = atan2f(d.x, d.z) * (180.0f / PI);
        f32 error = remainderf(wanted - bot.yaw, 360.0f);
        turn = fmaxf(-6.0f, fminf(6.0f, error));
        aiming = fabsf(error) < 10;
    }
    // An aiming bot throws every 20 ticks. Otherwise it throws once per 64 ticks, with the index
    // shifting which tick each bot uses.
    if (aiming ? tick % 20 == 0 : (tick + (u64)bot.index) % 64 == 0) flags |= Player_Input_Flags::Throw;
    in.flags = flags;
    in.delta_view.y = turn;
    return in;
}

// One tick of one bot: its input, sent when it changed or 21 ticks passed (as a client does).
static void bot_tick(Crowd_Bot &bot) {
    Player_Input in = bot_input(bot, bot.current_tick);
    const Player_Input &last = bot.last_sent;
    // in.tick differs every tick, so only the flags and view deltas are compared.
    if (bot.current_tick - bot.last_sent_tick > 20 || in.flags != last.flags || in.delta_view.x != last.delta_view.x ||
        in.delta_view.y != last.delta_view.y) {
        Net_Message m = make_net_message(Net_Message_Type::Player_Input);
        m.payload.player_input.tick = bot.current_tick;
        m.payload.player_input.input = in;
        net_send_packet(bot.peer, m);
        bot.last_sent = in;
        bot.last_sent_tick = bot.current_tick;
    }
    bot.current_tick++;
}

// Returns 1 when ENet cannot start, otherwise 0 after the loop ends.
int run_bot_crowd(s64 count) {
    platform_install_quit_signals();
    if (enet_initialize() != 0) {
        log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Could not initialize Enet.");
        return 1;
    }
    ENetAddress address;
    address.host = parse_net_address(app.server_address);
    address.port = app.server_port;
    crowd.bots.resize((size_t)count);
    for (s64 i = 0; i < count; i++) {
        Crowd_Bot &bot = crowd.bots[(size_t)i];
        bot.index = i;
        // Each bot has its own host with one peer slot; the connect asks for two channels.
        bot.host = net_create_host(nullptr, 1, NET_CLIENT_MAXIMUM_WAITING_DATA);
        bot.peer = bot.host ? enet_host_connect(bot.host, &address, 2, 0) : nullptr;
        if (!bot.peer) {
            log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Bot %lld could not connect to host.", (long long)i);
            // A bot that cannot connect is marked gone and never counts as live.
            bot.gone = true;
            continue;
        }
        bot.peer->data = &bot;
    }
    log_print("%lld bots connecting to %s", (long long)count, net_address_text(address).c_str());

    Net_Event_Handlers handlers;
    handlers.connect = on_connect;
    handlers.disconnect = on_disconnect;
    handlers.receive = on_receive;
    handlers.batches = true; // from a server that sends them to a client that took them
    const f64 start = platform_seconds();
    f64 next_tick = start, next_report = start + 10;
    u64 records_at_report = 0;
    while (!platform_quit_signal_received()) {
        f64 now = platform_seconds();
        bool tick_due = now >= next_tick;
        // At most one tick runs per loop pass. After a pause, next_tick trails now and each later
        // pass runs one tick until it catches up. If it falls more than a second behind, the
        // schedule restarts at now.
        if (tick_due) next_tick += TICK_DURATION;
        if (now - next_tick > 1) next_tick = now; // far behind (stopped, overloaded): no burst
        s64 live = 0, joined = 0;
        for (Crowd_Bot &bot : crowd.bots) {
            if (!bot.host) continue;
            net_service(bot.host, 0, handlers);
            if (bot.gone) continue;
            live++;
            if (!bot.joined || !bot.connected) continue;
            joined++;
            if (tick_due) {
                // Extra ticks all run at once, while skipped ticks are spent one per due tick.
                // Example: extra 2 and skipped 3 give runs 1 + 2 - 1 = 2, leaving 2 skips. Extra 0
                // and skipped 1 give runs 0.
                s64 runs = 1 + bot.extra_ticks - std::min<s64>(bot.skipped_ticks, 1);
                bot.skipped_ticks -= std::min<s64>(bot.skipped_ticks, 1);
                bot.extra_ticks = 0;
                for (s64 i = 0; i < runs; i++) bot_tick(bot);
            }
            // Each pass flushes the host, so queued inputs leave without waiting for the next
            // service.
            enet_host_flush(bot.host);
        }
        if (now >= next_report) {
            log_print("Crowd: %lld of %lld bots joined, %.0f records/s received", (long long)joined, (long long)count,
                      (f64)(crowd.records_received - records_at_report) / (now - next_report + 10));
            records_at_report = crowd.records_received;
            next_report = now + 10;
        }
        // The crowd stops when no bot is live, or when 15 seconds pass without any bot joined.
        if (live == 0 || (now - start > 15 && joined == 0)) break;
        f64 wait = next_tick - platform_seconds();
        // The sleep lasts at most 2 ms, so the hosts keep being serviced between ticks.
        if (wait > 0) platform_sleep_seconds(std::min(wait, 0.002));
    }
    log_print("Bot crowd stopping\n");
    for (Crowd_Bot &bot : crowd.bots) {
        if (!bot.host) continue;
        // Connected peers are dropped at once, and every host is destroyed before the bot records
        // their peers point at are cleared.
        if (bot.peer && bot.peer->state == ENET_PEER_STATE_CONNECTED) enet_peer_disconnect_now(bot.peer, 0);
        enet_host_destroy(bot.host);
    }
    crowd.bots.clear();
    net_simulation_clear();
    enet_deinitialize();
    return 0;
}
