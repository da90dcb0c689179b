#pragma once

// A running game's status on standard output, and the --seconds watchdog
// that prints it and ends the run at its deadline.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class PS2Runtime;

namespace veskar2 {

// The console's vertical blanks a second, by which a run counts the game's
// time.
inline constexpr double vblanksPerSecond = 59.94;

// The run status block on standard output: the rates since the previous
// call, the guest threads and semaphores, and the PLEXO_WATCH words.
void printRunStatus(PS2Runtime& runtime);
// The block's text without its end of line; moves the same memory on.
std::string runStatusText(PS2Runtime& runtime);

// The guest addresses of PLEXO_WATCH (hexadecimal, comma separated).
std::vector<std::uint32_t> readWatchList();
std::vector<std::uint32_t> parseWatchList(const char* value);

// What the --seconds watchdog thread is given. main owns the stop flag and
// the thread handle; the runtime outlives the thread.
struct Watchdog {
    PS2Runtime* runtime = nullptr;
    std::atomic<uint8_t>* stopFlag = nullptr;
    int32_t seconds = 0;
    // Rounds of 100 ms the runtime is given to stop after the request.
    int32_t graceRounds = 150;
};

// The watchdog thread's body: a status block every 10 s; at the deadline a
// last block, the stop request, and _Exit(3) when the run has not stopped
// within the grace time.
void runWatchdog(Watchdog watchdog);
// Sets the stop flag and joins the thread when it is joinable. Main thread
// only; a second call only sets the flag again.
void stopWatchdog(std::atomic<uint8_t>& stopFlag, std::thread& thread);

} // namespace veskar2
