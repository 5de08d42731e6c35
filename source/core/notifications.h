// notifications: timed messages for the user ("level saved, took 3ms"). Anyone may show one;
// the editor overlay draws and expires them. Main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

struct Display_Message {
    std::string text;
    f32 display_start = 0; // app total_time when shown
    f32 duration = 0;      // seconds
    Color color;
};

struct Notifications {
    std::vector<Display_Message> messages; // oldest first
};
extern Notifications notifications;

void show_message(std::string_view text, f32 duration, Color color);
