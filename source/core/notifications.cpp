// notifications: the list of timed messages.

#include "core/notifications.h"

#include "core/app_state.h"

Notifications notifications;

void show_message(std::string_view text, f32 duration, Color color) {
    // The message is stamped with app.total_time and appended at the back, which keeps the list
    // oldest first.
    Display_Message m;
    m.text = std::string(text);
    m.display_start = app.total_time;
    m.duration = duration;
    m.color = color;
    notifications.messages.push_back(m);
}
