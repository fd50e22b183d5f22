#include "lab/clock.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lab {

namespace {

struct Ledger {
    std::atomic<uint64_t> count[3] = {};
    std::atomic<uint64_t> ms[3] = {};
};

Ledger& ledger() {
    static auto* l = new Ledger;
    return *l;
}

void writeLedger() {
    const char* path = std::getenv("ZELFIN_DELAY_LOG");
    if (!path || !*path) return;
    std::FILE* f = std::fopen(path, "w");
    if (!f) return;
    const Ledger& l = ledger();
    const char* names[3] = {"pause", "model", "device"};
    std::string text = "{";
    for (int k = 0; k < 3; ++k) {
        char entry[96];
        std::snprintf(entry, sizeof entry, "%s\"%s\": {\"count\": %llu, \"ms\": %llu}", k ? ", " : "", names[k],
                      static_cast<unsigned long long>(l.count[k].load()),
                      static_cast<unsigned long long>(l.ms[k].load()));
        text += entry;
    }
    text += "}\n";
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// Whether this process counts its delays; the totals are written at its exit.
bool ledgerWanted() {
    const char* path = std::getenv("ZELFIN_DELAY_LOG");
    if (!path || !*path) return false;
    std::atexit(writeLedger);
    return true;
}

}  // namespace

void Clock::account(Delay kind, uint64_t labMs) {
    static const bool wanted = ledgerWanted();
    if (!wanted) return;
    const int k = static_cast<int>(kind);
    ledger().count[k].fetch_add(1, std::memory_order_relaxed);
    ledger().ms[k].fetch_add(labMs, std::memory_order_relaxed);
}

Clock::Clock(double scale)
    : scale_(scale > 0 ? scale : 1.0),
      realStart_(std::chrono::steady_clock::now()),
      wallStart_(std::chrono::system_clock::now()) {}

std::chrono::nanoseconds Clock::realDuration(uint64_t labMs) const {
    const double ns = static_cast<double>(labMs) * 1e6 / scale_;
    // Long waits (INFINITE is handled by the caller) stay representable.
    if (ns >= 9.0e18) return std::chrono::nanoseconds(INT64_MAX / 2);
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(ns)));
}

int64_t Clock::labElapsedNs() const {
    const auto real = std::chrono::steady_clock::now() - realStart_;
    return static_cast<int64_t>(static_cast<double>(real.count()) * scale_);
}

std::chrono::system_clock::time_point Clock::labNow() const {
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(labElapsedNs()));
}

}  // namespace lab
