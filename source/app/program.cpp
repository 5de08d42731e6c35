// The process entry; everything else is in the static library so tests link the same code.
#include "app/main.h"

int main(int argc, char **argv) { return morvane_main(argc, argv); }
