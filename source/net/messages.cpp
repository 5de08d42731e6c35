// messages: the record and address text.

#include "net/messages.h"

#include <enet/enet.h>

#include <cmath>


// The struct's defaults and the payload union's constructor already zero adjust_tick, the padding
// and all 120 payload bytes, so only the type needs setting.
Net_Message make_net_message(Net_Message_Type type) {
    Net_Message m;
    m.type = type;
    return m;
}

const char *net_message_type_name(Net_Message_Type type) {
    switch (type) {
    case Net_Message_Type::Game_Connect: return "Game_Connect";
    case Net_Message_Type::Player_Connect: return "Player_Connect";
    case Net_Message_Type::Player_Tick: return "Player_Tick";
    case Net_Message_Type::Player_Input: return "Player_Input";
    case Net_Message_Type::Player_State: return "Player_State";
    case Net_Message_Type::Opponent_Spawn: return "Opponent_Spawn";
    case Net_Message_Type::Opponent_State: return "Opponent_State";
    case Net_Message_Type::Snowball_State: return "Snowball_State";
    case Net_Message_Type::Snowball_Hit: return "Snowball_Hit";
    case Net_Message_Type::Snowball_Hit_Player: return "Snowball_Hit_Player";
    case Net_Message_Type::Snowball_Thrown: return "Snowball_Thrown";
    case Net_Message_Type::Opponent_Leave: return "Opponent_Leave";
    case Net_Message_Type::Match_Server_Info: return "Match_Server_Info";
    case Net_Message_Type::Match_Notice: return "Match_Notice";
    case Net_Message_Type::Match_Chat: return "Match_Chat";
    case Net_Message_Type::Match_Round: return "Match_Round";
    case Net_Message_Type::Match_Event: return "Match_Event";
    case Net_Message_Type::Match_Score: return "Match_Score";
    case Net_Message_Type::Match_Player: return "Match_Player";
    case Net_Message_Type::Match_Hello: return "Match_Hello";
    case Net_Message_Type::Net_Features: return "Net_Features";
    case Net_Message_Type::Input_View: return "Input_View";
    case Net_Message_Type::Opponent_States: return "Opponent_States";
    case Net_Message_Type::View_Limit: return "View_Limit";
    case Net_Message_Type::State_Interval: return "State_Interval";
    }
    // Reached for any byte that names no enumerator, such as the unused code 193, because the
    // switch has no default.
    return "Unknown";
}

std::string net_address_text(const ENetAddress &address) {
    const u8 *b = (const u8 *)&address.host; // network byte order
    return format_string("%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], (unsigned)address.port);
}

u32 parse_net_address(std::string_view text) {
    // Numeric only: a name is never looked up, so the text cannot make the program resolve
    // anything; a name gives the unspecified address.
    u32 parts[4] = {};
    size_t i = 0;
    for (int part = 0; part < 4; part++) {
        // Each of the four parts must begin with a digit. An empty part ("1..2.3"), a sign or
        // leading space therefore gives ENET_HOST_ANY.
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return ENET_HOST_ANY;
        u32 value = 0;
        size_t digits = 0;
        // At most four digits are read per part, so value stays below 10000 and cannot overflow.
        // "0255" reads as 255, while "12345" stops before the '5', which then fails the dot or end
        // check.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (u32)(text[i] - '0');
            i++, digits++;
        }
        if (value > 255) return ENET_HOST_ANY;
        parts[part] = value;
        if (part < 3) {
            // Parts 0 to 2 must be followed by a dot. After the fourth part no dot is read.
            if (i >= text.size() || text[i] != '.') return ENET_HOST_ANY;
            i++;
        }
    }
    if (i != text.size()) return ENET_HOST_ANY;
    u32 host = 0;
    u8 *b = (u8 *)&host;
    for (int k = 0; k < 4; k++) b[k] = (u8)parts[k];
    return host;
}

Net_Message_Player_State make_player_state(const Player_1st_Person &player, const Transform &transform,
                                           const Player_Input &input, u64 tick, u16 player_id) {
    Net_Message_Player_State s;
    s.tick = tick;
    s.player_id = player_id;
    s.position = transform.position;
    s.rotation = transform.rotation;
    s.direction = player.direction;
    s.velocity = player.velocity;
    s.external_velocity = player.external_velocity;
    s.yaw = player.yaw;
    s.pitch = player.pitch;
    s.input = input;
    return s;
}

// Infinity also fails, since its magnitude exceeds NET_MAX_MAGNITUDE.
static bool sane(f32 v) { return std::fabs(v) <= NET_MAX_MAGNITUDE; } // NaN fails
static bool sane(Vector2 v) { return sane(v.x) && sane(v.y); }
static bool sane(Vector3 v) { return sane(v.x) && sane(v.y) && sane(v.z); }
static bool sane(Quaternion q) { return sane(q.x) && sane(q.y) && sane(q.z) && sane(q.w); }

// Only the payload member selected by the type is checked. The union's other bytes are not looked
// at, so a record passes when every float of its own layout is within bounds.
bool net_record_is_sane(const Net_Message &message) {
    const Net_Message_Payload &p = message.payload;
    switch (message.type) {
    case Net_Message_Type::Game_Connect: return sane(p.game_connect.spawn_position);
    case Net_Message_Type::Player_State:
    case Net_Message_Type::Opponent_State: {
        const Net_Message_Player_State &s = p.player_state;
        return sane(s.position) && sane(s.rotation) && sane(s.direction) && sane(s.velocity) &&
               sane(s.external_velocity) && sane(s.yaw) && sane(s.pitch) && sane(s.input.delta_view);
    }
    case Net_Message_Type::Opponent_Spawn: return sane(p.opponent_spawn.position);
    case Net_Message_Type::Snowball_State: {
        const Net_Message_Snowball_State &s = p.snowball_state;
        return sane(s.position) && sane(s.velocity) && sane(s.spawn_position) && sane(s.spawn_velocity);
    }
    case Net_Message_Type::Snowball_Thrown: return sane(p.snowball_thrown.position) && sane(p.snowball_thrown.velocity);
    case Net_Message_Type::Player_Input:
    case Net_Message_Type::Player_Connect:
    case Net_Message_Type::Player_Tick:
    case Net_Message_Type::Snowball_Hit:
    case Net_Message_Type::Snowball_Hit_Player:
    // These payloads carry only ids and ticks here. Player_Input's view change is left to the
    // input rules.
    case Net_Message_Type::Opponent_Leave: return true;
    case Net_Message_Type::Match_Server_Info: // the match reads and checks its own (net/match)
    case Net_Message_Type::Match_Notice:
    case Net_Message_Type::Match_Chat:
    case Net_Message_Type::Match_Round:
    case Net_Message_Type::Match_Event:
    case Net_Message_Type::Match_Score:
    case Net_Message_Type::Match_Player:
    case Net_Message_Type::Match_Hello: return true;
    case Net_Message_Type::Net_Features:
    case Net_Message_Type::State_Interval: // the server bounds it
    case Net_Message_Type::Opponent_States: return true; // its decoder checks every field
    // Only view_ticks is checked. The tick and player_id are integers and need no bound here.
    case Net_Message_Type::Input_View: return sane(p.input_view.view_ticks);
    // Besides being finite, the rewind bound must be positive, so a zero, negative or NaN limit is
    // refused.
    case Net_Message_Type::View_Limit: return sane(p.view_limit.view_ticks) && p.view_limit.view_ticks > 0;
    }
    // Reached only for a byte outside the enumerators; such a record is reported sane, and no
    // caller shown here acts on an unknown code.
    return true; // unknown codes are ignored anyway
}
