// The Tarn part of zelfin-bench. Each run is a whole unattended update by zelfin of Tarn readers
// behind external hubs (own driver and mass-storage driver by turns), on a lab made afresh, with
// the lab counting the delays it imposes (ZELFIN_DELAY_LOG): the pauses the program sleeps, the
// delays of the device models, the readers' returns to their ports. Three ratios come of it:
//
// 1. The CPU time of the zelfin process (host, plug-in and helper driver all run in it) against
//    the device-bound time of the same update, the sum of those delays. One reader runs at time
//    scale 1, so that every wait is real; more readers run at a large scale, where the delays
//    are lab time and the tool's own work is all that is left of the real time.
// 2. For the one reader at time scale 1: the real time of the update beyond those delays (start-
//    up, scan, transfers, noticing the reader back) against the delays.
// 3. The CPU time of the long wait for a reader whose port hangs at the detach
//    (stuck:leave:detach:1), from the start of the wait until the plug-in gives up waiting and
//    power-cycles the hub ports (180 lab seconds), sampled from /proc while zelfin runs.
#include "tarn_part.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "processes.h"

namespace bench {

namespace {

using json = nlohmann::json;

constexpr const char* kDone = "Download Completed Successfully";
constexpr const char* kWaitStarts = "Waiting for arrival of Driver....1";
constexpr const char* kWaitGivesUp = "Creating a thread to powercycle the ports";
constexpr double kLongWaitMs = 180000;
constexpr int kReadersPerHub = 4;

// The delays the lab imposed on one run, in lab milliseconds.
struct Delays {
    double pause = 0, model = 0, device = 0;
    double total() const { return pause + model + device; }
};

struct Update {
    Outcome run;
    Delays delays;
};

class TarnBench {
public:
    TarnBench(const fs::path& bin, const TarnOptions& o)
        : bin_(bin), o_(o), dir_(fs::temp_directory_path() / ("zelfin-bench-tarn-" + std::to_string(::getpid()))) {}
    ~TarnBench() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bool prepare() {
        fs::remove_all(dir_);
        fs::create_directories(work());
        for (const char* file : {"KPLTARN.DLL", "TARNDFU.INF", "TARNDFU.SYS"}) fs::copy_file(bin_ / file, work() / file);
        if (tool(bin_, {"zelfin-image", "build", "tarn.bin", "--family", "tarn", "--type", "0", "--version", "2.00"},
                 work()) &&
            tool(bin_, {"zelfin-config", "write", "Zelfin.cfg", "--option", "GUI=no", "--option", "BACKUP=yes",
                        "--download", "tarn.bin"},
                 work()))
            return true;
        std::fprintf(stderr, "zelfin-bench: cannot prepare the Tarn image and the configuration\n");
        return false;
    }

    // The least CPU and real time of the repetitions (what the work costs without a busy
    // neighbour); the delays are the models' and the same in every repetition.
    bool update(int count, const std::string& scale, Update* best) {
        for (int r = 0; r < o_.repeat; ++r) {
            Update u;
            if (!makeLab(count, "")) return false;
            u.run = run({(bin_ / "zelfin").string()}, work(), environment(scale));
            if (!updated(count) || !readDelays(&u.delays)) return false;
            if (r == 0 || u.run.cpuMs < best->run.cpuMs) best->run.cpuMs = u.run.cpuMs;
            if (r == 0 || u.run.wallMs < best->run.wallMs) best->run.wallMs = u.run.wallMs;
            best->delays = u.delays;
        }
        return true;
    }

    // The CPU and real time between the start of the wait for a reader that does not come back
    // and the moment the plug-in gives up waiting; the run must then still update the reader.
    bool longWait(double* cpuMs, double* realMs) {
        if (!makeLab(1, "stuck:leave:detach:1")) return false;
        const Child child = start({(bin_ / "zelfin").string()}, work(), environment(o_.waitScale));
        double cpuAtStart = -1;
        std::chrono::steady_clock::time_point startedAt;
        // Far more than the wait takes at its scale: past that the run is stuck, and ended.
        const auto giveUp = child.started + std::chrono::seconds(60) +
                            std::chrono::milliseconds(static_cast<int64_t>(2 * kLongWaitMs / std::atof(o_.waitScale.c_str())));
        bool seen = false;
        while (!seen) {
            if (std::chrono::steady_clock::now() > giveUp) {
                ::kill(child.pid, SIGKILL);
                finish(child);
                std::fprintf(stderr, "zelfin-bench: the wait for the reader did not end; see %s\n", log().c_str());
                return false;
            }
            // Looked at every 20 ms: a late look moves the window, and the CPU in it, by that much
            // at most, out of many seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::waitpid(child.pid, nullptr, WNOHANG) != 0) {
                std::fprintf(stderr, "zelfin-bench: the run ended before its wait for the reader did; see %s\n",
                             log().c_str());
                return false;
            }
            const std::string text = readFile(log());
            if (cpuAtStart < 0 && text.find(kWaitStarts) != std::string::npos) {
                cpuAtStart = cpuSoFarMs(child.pid);
                startedAt = std::chrono::steady_clock::now();
            }
            if (cpuAtStart >= 0 && text.find(kWaitGivesUp) != std::string::npos) {
                *cpuMs = cpuSoFarMs(child.pid) - cpuAtStart;
                *realMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - startedAt).count();
                seen = true;
            }
        }
        finish(child);
        return updated(1);
    }

private:
    fs::path work() const { return dir_ / "work"; }
    fs::path lab() const { return dir_ / "lab"; }
    fs::path log() const { return lab() / "drive_c" / "Zelfin.log"; }
    fs::path delayLog() const { return dir_ / "delays.json"; }

    std::vector<std::string> environment(const std::string& scale) const {
        return {"ZELFIN_LAB=" + lab().string(), "ZELFIN_UI=headless", "ZELFIN_TIME_SCALE=" + scale,
                "ZELFIN_DELAY_LOG=" + delayLog().string()};
    }

    // A PC with the DFU driver's service registered (as after the package's installation) and
    // `count` readers on external hubs, the even ones on their own driver, the odd ones on the
    // generic mass-storage driver; the first reader gets `fault`.
    bool makeLab(int count, const std::string& fault) {
        json devices = json::array();
        for (int hub = 0; hub * kReadersPerHub < count; ++hub)
            devices.push_back({{"kind", "usb-hub"}, {"id", "hub-" + std::to_string(hub + 1)}, {"port", hub + 1},
                               {"ports", kReadersPerHub}});
        for (int n = 0; n < count; ++n)
            devices.push_back({{"kind", "tarn-reader"},
                               {"id", "reader-" + std::to_string(n)},
                               {"hub", "hub-" + std::to_string(n / kReadersPerHub + 1)},
                               {"port", n % kReadersPerHub + 1},
                               {"drive", std::string(1, static_cast<char>('G' + n))},
                               {"driver", n % 2 ? "usbstor" : "own"}});
        const fs::path scenario = dir_ / "scenario.json";
        std::ofstream(scenario) << json{{"devices", devices}}.dump(2);
        fs::remove_all(lab());
        fs::remove(delayLog());
        const std::string lab = this->lab().string();
        if (tool(bin_, {"zelfin-lab", "init", lab, "--scenario", scenario.string()}, dir_) &&
            tool(bin_, {"zelfin-lab", "reg", lab, "set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TARNDFU", "Type",
                        "REG_DWORD", "1"},
                 dir_) &&
            (fault.empty() || tool(bin_, {"zelfin-lab", "fault", lab, "reader-0", fault}, dir_)))
            return true;
        std::fprintf(stderr, "zelfin-bench: zelfin-lab cannot make a lab with %d Tarn readers\n", count);
        return false;
    }

    bool updated(int count) const {
        if (countIn(readFile(log()), kDone) == static_cast<size_t>(count)) return true;
        std::fprintf(stderr, "zelfin-bench: %d Tarn readers: the run did not update every reader; see %s\n", count,
                     log().c_str());
        return false;
    }

    bool readDelays(Delays* d) const {
        const json j = json::parse(readFile(delayLog()), nullptr, false);
        if (j.is_object()) {
            d->pause = j["pause"].value("ms", 0.0);
            d->model = j["model"].value("ms", 0.0);
            d->device = j["device"].value("ms", 0.0);
            return true;
        }
        std::fprintf(stderr, "zelfin-bench: no account of the lab's delays in %s\n", delayLog().c_str());
        return false;
    }

    fs::path bin_;
    TarnOptions o_;
    fs::path dir_;
};

const char* verdict(double percent, double goal) { return percent < goal ? "met" : "MISSED"; }

}  // namespace

bool runTarnPart(const fs::path& bin, const TarnOptions& o) {
    TarnBench b(bin, o);
    if (!b.prepare()) return false;

    std::printf("\nTarn readers behind external hubs, own and mass-storage driver by turns (least of %d runs)\n",
                o.repeat);
    std::printf("1. Tool CPU against the device-bound time of the update (goal: under 1 %%)\n");
    std::printf("%8s %7s %12s %14s %14s %16s %10s\n", "readers", "scale", "zelfin ms", "device ms", "CPU/reader",
                "device/reader", "CPU/device");
    std::fflush(stdout);
    Update one;
    if (!b.update(1, "1", &one)) return false;
    for (int n : o.counts) {
        Update u = one;
        const std::string scale = n == 1 ? "1" : o.timeScale;
        if (n != 1 && !b.update(n, scale, &u)) return false;
        const double percent = 100.0 * u.run.cpuMs / u.delays.total();
        std::printf("%8d %7s %12.1f %14.0f %14.2f %16.0f %8.2f %% %s\n", n, scale.c_str(), u.run.cpuMs,
                    u.delays.total(), u.run.cpuMs / n, u.delays.total() / n, percent, verdict(percent, 1));
        std::fflush(stdout);
    }

    const double overhead = one.run.wallMs - one.delays.total();
    const double overheadPercent = 100.0 * overhead / one.delays.total();
    std::printf("2. One update at time scale 1, real time beyond the delays the lab imposed (goal: under 5 %%)\n");
    std::printf("   real %.0f ms; delays %.0f ms (pauses %.0f, device models %.0f, devices away %.0f): "
                "%.0f ms = %.2f %% %s\n",
                one.run.wallMs, one.delays.total(), one.delays.pause, one.delays.model, one.delays.device, overhead,
                overheadPercent, verdict(overheadPercent, 5));
    std::fflush(stdout);

    double cpuMs = 0, realMs = 0;
    if (!b.longWait(&cpuMs, &realMs)) return false;
    // The wait wakes on lab time (it looks at its clock and the abort flag every 100 lab ms), so
    // its work over the 180 lab seconds is the same at any scale: at scale 1 it is spread over
    // 180 real seconds.
    const double atScale = 100.0 * cpuMs / realMs;
    const double atOne = 100.0 * cpuMs / kLongWaitMs;
    std::printf("3. A 180 s wait for a reader that never comes back, CPU of one core (goal: under 1 %%)\n");
    std::printf("   at scale %s: %.0f ms CPU in %.1f s = %.2f %% %s; the same work at scale 1, over 180 s: %.3f %% %s\n",
                o.waitScale.c_str(), cpuMs, realMs / 1000, atScale, verdict(atScale, 1), atOne, verdict(atOne, 1));
    std::fflush(stdout);
    return true;
}

}  // namespace bench
