// options: the one table of command-line options for the whole program (window, roles, bots,
// network, picture quality, the match, the player's settings, the query and --help), and the
// one parser that reads it. A value that does not fit its option is refused the same way
// everywhere: an error line naming the option, the value and what it expects, and the setting
// keeps its value. An unknown option is an error line too. Called by app/main before anything
// starts; --help prints the table.
//
// As the program always did, every argument is looked at in turn, also one that is the value of
// the option before it (so `--server --fullscreen` takes "--fullscreen" as the address and also
// turns full screen on).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "core/app_state.h"
#include "net/headless.h"
#include "net/match.h"
#include "net/transport.h"

// Everything the command line sets, so tests parse into their own copies.
struct Command_Line {
    App_State *app = nullptr;
    Network_Settings *network = nullptr;
    Headless_Settings *headless = nullptr;
    Match_Settings *match = nullptr;
    Player_Settings *player = nullptr;
    bool *debug_lines = nullptr;
    bool help = false;
    bool query = false; // --query ADDRESS PORT: print the server's status and end
    std::string query_address;
    u16 query_port = 0;
    s64 errors = 0; // refused values and unknown options
};

struct Option {
    const char *name;   // "--width"
    const char *values; // value names, space separated ("N", "ADDRESS PORT"); "" for a switch
    const char *help;   // one line
    // Applies the values (as many as `values` names); false with `expected` set when one does
    // not fit, and then nothing is changed.
    bool (*apply)(Command_Line &line, const std::string_view *values, std::string &expected);
};

const std::vector<Option> &command_line_options();
void parse_options(Command_Line &line, int argc, const char *const *argv);
// Every option with its values and one line of help.
std::string options_help_text();
