// app_state: the application-wide state every layer reads (mode, clocks, window size, the
// command-line roles) and the on-screen debug lines. app/main fills it in and runs the frame loop;
// everything else only reads it, or sets one of its request flags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

enum class App_Mode : s64 { Editor = 0, Game = 1 };
const char *app_mode_name(App_Mode mode);

constexpr f32 TICK_DURATION = 1.0f / 64.0f;

struct Debug_Message {
    Source_Code_Location location;
    std::string content;
    Color color;
};

// Picture-quality options from the command line. A zero (or -1) value leaves the setting to the
// quality preset, which rendering resolves against the device.
struct Render_Options {
    s8 quality = -1;          // -1: by device; else 0 low, 1 medium, 2 high
    f32 render_scale = 0;     // of the window size
    u32 samples = 0;          // 1, 2, 4 or 8
    u32 shadow_map_size = 0;  // texels per side
    s32 anisotropy = -1;      // 0: off; else the largest ratio
#ifdef NDEBUG
    bool validation = false;  // the validation layer: development only
#else
    bool validation = true;
#endif
};

struct App_State {
    s64 window_width = 1920;
    s64 window_height = 1080;
    bool is_server = true;
    std::string server_address = "localhost"; // a name, not a numeric address
    u16 server_port = 7777;
    bool start_fullscreen = false;
    bool is_fullscreen = false;
    bool dedicated = false; // --dedicated: headless server
    bool bot = false;       // --bot: headless client with generated input
    std::string audio_wav_path; // --audio-wav FILE: the mix goes to a WAV file, not a device
    std::string export_address = "127.0.0.1"; // --export-address: the geometry export's interface
    u16 export_port = 6001;                    // --export-port (0: any free port)
    Render_Options render_options;
    App_Mode app_mode = App_Mode::Editor;
    bool mode_switch_requested = false;
    bool fullscreen_toggle_requested = false;
    bool quit_requested = false;
    bool window_minimized = false;
    s64 client_left = 0, client_top = 0;
    s64 client_width = 0, client_height = 0;
    f32 frame_dt = 0;
    f32 total_time = 0;
    u64 frame_count = 0;
    f32 tick_accumulator = 0;
    u64 current_tick = 0;
    s64 ticks_in_front_of_server = 5; // never lowered below 4
    f32 fps_time = 0;
    u32 fps_frames = 0;
    f32 average_fps = 0;
    std::vector<Debug_Message> debug_messages;
};
extern App_State app;

void add_debug_message(std::string_view content, Color color, Source_Code_Location location);
#define ADD_DEBUG_MESSAGE(content, color) add_debug_message((content), (color), HERE)

