// main: the process entry, start-up in its fixed order, the command line, the frame loop with
// its fixed 64 Hz tick, the update (which applies F5 and F1 through app/modes), the debug lines
// and shutdown. Fills in the application-wide state (core/app_state.h) that many modules read.
#pragma once

#include <string>
#include <vector>

#include "core/app_state.h"
#include "base/base.h"
#include "net/client.h"  // apply_tick_adjustment
#include "net/session.h" // run_ticks

// Command line: every argument, the program path included, is looked at in turn.
void parse_command_line(App_State &state, int argc, const char *const *argv);
s64 read_number(std::string_view argument); // 1280, 1280;x and 1280abc give 1280; abc gives 0


// One pass of the frame loop; `pace` waits for the display first (benchmarks run without it).
void run_frame(f64 *previous_frame_end, bool pace);

int morvane_main(int argc, char **argv);
