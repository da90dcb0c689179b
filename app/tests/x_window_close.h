#pragma once

// Asks an X window to close as a window manager does (WM_DELETE_WINDOW), so
// that the program behind it ends its run in order.
namespace road_test {

bool askWindowToClose(unsigned long window);

} // namespace road_test
