// zelfin-bench: starting the project's programs and taking what they cost.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// A program started in the background.
struct Child {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;
};

// How a program ended: its exit status (-1 when it did not exit by itself), the CPU time of the
// whole process with all its threads, and the real time from start to end.
struct Outcome {
    int status = -1;
    double cpuMs = 0;
    double wallMs = 0;
};

// Starts `argv` in `dir` with `env` added (NAME=value); its output goes to /dev/null when quiet.
Child start(const std::vector<std::string>& argv, const fs::path& dir, const std::vector<std::string>& env,
            bool quiet = true);
Outcome finish(const Child& child);
inline Outcome run(const std::vector<std::string>& argv, const fs::path& dir, const std::vector<std::string>& env) {
    return finish(start(argv, dir, env));
}
// Whether one of the project's tools in `bin` (args[0] names it) succeeded in `dir`.
bool tool(const fs::path& bin, const std::vector<std::string>& args, const fs::path& dir);

// The CPU time a running process has taken so far, all its threads (ended ones too); -1 when it
// is gone. The kernel counts it in clock ticks (10 ms here).
double cpuSoFarMs(pid_t pid);

std::string readFile(const fs::path& p);
size_t countIn(const std::string& text, const std::string& what);

}  // namespace bench
