// modes: the app's two modes and the window's state. switch_app_mode (F5, the palette) moves
// between the game and the editor, taking or restoring the entity snapshot and starting or
// stopping the game run; toggle_fullscreen (F1, the palette) and the window title. Called by
// main (start-up and the update that applies F5 and F1) and by the palette. Main thread only.
#pragma once

#include <string>

inline constexpr const char *PRODUCT_NAME = "Morvane";

void switch_app_mode();
// In the game: the run again from the level as it was when the game began, without networking
// (a lost connection: the level empty of players) or with it (connecting again).
void restart_game_run(bool with_network);
void toggle_fullscreen(bool wanted);
// "Morvane - Game"; in the editor "Morvane - Editor - <level>", with " *" for unsaved changes.
std::string window_title();
// Sets the title when it changed; main calls it every update.
void set_window_title();
