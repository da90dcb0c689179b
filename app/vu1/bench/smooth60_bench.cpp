// Smooth 60 on the demo figure scene with vertical blanks on the clock: for
// each drawer (the VU1 worker, engine2), how far ahead of its middle vertical
// blank each in-between picture was ready (p50, and the p99 of the pictures
// closest to their vertical blank), and engine2's replay time against the
// live send's. Each drawer runs in a child process, as the options are read
// once a process. Built, not run as a test.

#include "fig_chain_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

int child() {
    const fig_chain::Result r = fig_chain::run({DEMO_FIG_FRAMES, true});
    if (!r.error.empty()) {
        std::fprintf(stderr, "chain: %s\n", r.error.c_str());
        return 1;
    }
    std::fputs(r.events.c_str(), stderr);
    std::fprintf(stderr, "[bench] pictures %zu\n", r.pictures.size());
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return -1.0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// The value after `key` in the line, or -1.
double field(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos)
        return -1.0;
    return std::strtod(line.c_str() + at + key.size(), nullptr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return child();
    const std::string common =
        "VX_FIG_INTERP=replay-shadow PLEXO_VU1_THREAD=1 VX_FIG_SHADOW_EVERY=1 "
        "VX_FIG_SHADOW_DELAY=1 VX_FIG_HELPER=1 VX_FIG_NULLSINK=1 VX_FIG_PRESENT=1 VX_WAIT_SPLIT=1 "
        "VX_FIG_E2_TIMING=1 ";
    for (int engine2 = 0; engine2 < 2; ++engine2) {
        const std::string command = "env " + common + "VX_FIG_ENGINE2=" + std::to_string(engine2) +
                                    " '" + argv[0] + "' --child 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return 1;
        std::string out;
        char chunk[4096];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, got);
        if (pclose(pipe) != 0) {
            std::fputs(out.c_str(), stderr);
            return 1;
        }
        std::vector<double> ahead, replayMs;
        std::string outcomes;
        double liveNs = 0, liveJobs = 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            char outcome = 0;
            double ready = 0;
            if (std::sscanf(line.c_str(), "I %*s %*s %*s %c %*s %lf", &outcome, &ready) == 2) {
                outcomes += outcome;
                if (outcome == 'M')
                    ahead.push_back(ready);
            } else if (line.rfind("[e2t] ", 0) == 0) {
                const double start = field(line, " start="), end = field(line, " end=");
                if (line.find(" end=-") == std::string::npos && end >= start)
                    replayMs.push_back(end - start);
            } else if (line.rfind("[waitsplit] cell captured 1 ", 0) == 0) {
                liveJobs += field(line, ": jobs ");
                liveNs += field(line, " job_ns ");
            }
        }
        std::printf("%s: %zu of %zu middle vsyncs showed an in-between; ready ahead of the "
                    "middle vsync p50 %.2f ms, p99 %.2f ms (goal: p99 >= 8 ms)\n",
                    engine2 != 0 ? "engine2" : "VU1 worker", ahead.size(), outcomes.size(),
                    percentile(ahead, 0.5), percentile(ahead, 0.01));
        if (engine2 != 0 && liveJobs > 0 && !replayMs.empty()) {
            double sum = 0;
            for (double v : replayMs)
                sum += v;
            const double replay = sum / double(replayMs.size());
            const double live = liveNs / liveJobs / 1e6;
            std::printf("engine2 replay %.3f ms a send (p50 %.3f) against the live send's %.3f "
                        "ms: %.2fx (goal <= 1.2x)\n",
                        replay, percentile(replayMs, 0.5), live, replay / live);
        }
    }
    return 0;
}
