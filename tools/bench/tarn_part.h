// zelfin-bench, the Tarn part: what the tool costs beside the time the readers make it wait.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct TarnOptions {
    // Readers per update; one reader runs at time scale 1, more at `timeScale`.
    std::vector<int> counts{1, 4, 12};
    std::string timeScale = "1000";
    // The scale of the long wait for a reader that does not come back.
    std::string waitScale = "10";
    int repeat = 3;
};

// Four external hubs of four ports on the root ports, one drive letter each from G: on.
constexpr int kMaxTarnReaders = 16;

// Runs the updates, prints the three ratios; false when a run failed.
bool runTarnPart(const std::filesystem::path& bin, const TarnOptions& options);

}  // namespace bench
