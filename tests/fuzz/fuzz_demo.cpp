// libFuzzer harness for the demo reader: any bytes are read whole or refused with one message,
// and a demo that reads walks to its end. Built only with -DMORVANE_FUZZ=ON (clang); see
// cmake/fuzz.cmake for how to run it.
#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "net/demo.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_set_console_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Demo demo;
    std::string message;
    if (read_demo(std::string_view((const char *)data, size), demo, &message) != Demo_Error::None) {
        if (message.empty()) __builtin_trap(); // every refusal says why
        return 0;
    }
    Demo_Cursor cursor;
    demo_cursor_start(demo, cursor);
    Demo_Event event;
    u64 events = 0;
    while (demo_next_event(demo, cursor, event)) events++;
    if (events != demo.event_count) __builtin_trap(); // the cursor sees what the check saw
    return 0;
}
