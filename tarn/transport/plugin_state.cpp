#include "plugin_state.h"

#include <cctype>

#include <devaccess/sysutil.h>

namespace tarn {

PluginState& plugin() {
    static PluginState state;
    return state;
}

bool EqualNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

void LoadText(UINT id, char* out) {
    out[0] = '\0';
    if (plugin().strings) LoadResString(plugin().strings, id, plugin().language, out, KPL_TEXT_SIZE);
}

void Report(ProgressCallback progress, int32_t step, UINT id) {
    if (!progress) return;
    char text[KPL_TEXT_SIZE];
    LoadText(id, text);
    progress(step, text);
}

void Steps::report(int32_t step, UINT id) {
    if (halve_) step /= 2;
    total_ += step;
    Report(progress_, step, id);
}

void Steps::finish(int32_t step, UINT id) {
    const int32_t last = !halve_ ? step : total_ < 100 ? 100 - total_ : 0;
    total_ += last;
    Report(progress_, last, id);
}

}  // namespace tarn
