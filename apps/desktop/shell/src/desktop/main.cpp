/*
 * Hands the process to desktop_main, which ends it with _exit.
 */
#include "tavrix/shell/desktop.hpp"

int main() { return tavrix::shell::desktop_main(); }
