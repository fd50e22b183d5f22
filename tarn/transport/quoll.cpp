#include "quoll.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <image/binfile.h>
#include <protocol/reader_commands.h>

#include "tarn_log.h"

namespace tarn {

namespace {

constexpr const char* kUnit = "tarnquoll";
constexpr uint32_t kSize = readercmd::kQuollFirmwareSize;

struct ListRelease {
    void operator()(ScsiDevice* first) const { ScsiDestroyDeviceInfoList(first); }
};
using UnitList = std::unique_ptr<ScsiDevice, ListRelease>;

// The one command of an operation, with the report that announces it, the words the unit is
// closed with and what its failure is.
struct Command {
    const char* text;
    int32_t step;
    UINT id;
    const uint8_t* cdb;
    uint8_t cdbLength;
    void* data;
    int32_t direction;
    const char* closingText;
    int32_t closingStep;
    const char* failure;
    int32_t failedStatus;
};

// Finds the reader's unit in a fresh list, opens it, sends the command and closes the unit again
// before a failure is told; the list is released on every path. KPL_OK, 220, or the command's
// failed status.
int32_t runOnUnit(uint8_t readerDrive, Steps& steps, int32_t openingStep, const Command& c) {
    ScsiListOptions options{};
    UnitList list(ScsiCreateDeviceInfoList(&options));
    ScsiDevice* unit = nullptr;
    if (const int32_t status = FindQuollUnit(list.get(), readerDrive, &unit); status != KPL_OK) return status;
    TARN_PLAIN("Opening the device...");
    steps.report(openingStep, KPL_TEXT_OPENING);
    if (!ScsiOpenDevice(unit)) {
        TARN_LOG_AT(kUnit, "%s(%i) :ScsiOpenDevice failed.");
        return KPL_E_EXTERNAL_DEVICE;
    }
    TARN_PLAIN("%s", c.text);
    steps.report(c.step, c.id);
    const bool sent = ScsiSendCdb(unit, c.cdbLength, c.cdb, kSize, c.data, c.direction) != 0;
    TARN_PLAIN("%s", c.closingText);
    steps.report(c.closingStep, KPL_TEXT_CLOSING);
    ScsiCloseDevice(unit);
    if (sent) return KPL_OK;
    TARN_LOG_AT(kUnit, c.failure);
    return c.failedStatus;
}

}  // namespace

int32_t FindQuollUnit(ScsiDevice* first, uint8_t readerDrive, ScsiDevice** unit) {
    *unit = nullptr;
    int found = 0;
    // A reader without a drive letter (or the Plex monitor itself) has no unit of its own.
    const bool hasDrive = readerDrive >= 'A' && readerDrive <= 'Z';
    for (ScsiDevice* d = first; hasDrive && d; d = d->next) {
        if (static_cast<uint8_t>(d->drive) != readerDrive || !std::strstr(d->inquiry, readercmd::kInquiryQuoll)) continue;
        if (!*unit) *unit = d;
        ++found;
    }
    if (found == 0) {
        TARN_LOG_AT(kUnit, "%s(%i) :No Quoll device found.");
        return KPL_E_EXTERNAL_DEVICE;
    }
    if (found > 1) {
        TARN_LOG_AT(kUnit, "%s(%i) :%d Quoll devices on drive %c:, none is taken.", found, static_cast<char>(readerDrive));
        *unit = nullptr;
        return KPL_E_EXTERNAL_DEVICE;
    }
    return KPL_OK;
}

int32_t UploadQuollExtFw(const char* path, uint8_t readerDrive, Steps& steps) {
    TARN_PLAIN("Scanning for the device...");
    steps.report(30, KPL_TEXT_SCANNING);
    // The file is made before the unit is looked for: a caller that finds it empty knows the
    // unit was not reached.
    image::BinFile file(image::BinFamily::Tarn, logger());
    if (!file.Create(path, kSize, true)) return KPL_E_OUTPUT_CREATE;
    const uint8_t cdb[readercmd::kQuollReadCdbLength] = {readercmd::kOpQuoll, 0x00, readercmd::kQuollRead};
    const Command read{"Uploading External Firmware...", 30, KPL_TEXT_EXTERNAL_UPLOAD, cdb, sizeof cdb, file.data(),
                       kScsiDataIn, "Closing the device", 20, "%s(%i) :Upload of Quoll Ext firmware failed.",
                       KPL_E_FIRMWARE_READ};
    if (const int32_t status = runOnUnit(readerDrive, steps, 20, read); status != KPL_OK) return status;
    return file.Write() ? KPL_OK : KPL_E_OUTPUT_WRITE;
}

int32_t DownloadQuollExtFw(const char* backupPath, const char* imagePath, uint8_t readerDrive, Steps& steps) {
    const bool backup = backupPath && backupPath[0];
    if (backup) {
        TARN_PLAIN("Uploading Existing Firmware...");
        steps.report(20, KPL_TEXT_BACKUP);
        Steps quiet(nullptr, false);
        if (const int32_t status = UploadQuollExtFw(backupPath, readerDrive, quiet); status != KPL_OK) {
            TARN_LOG_AT(kUnit, "%s(%i) :UploadQuollExtFw failed");
            return status;
        }
    }
    image::BinFile image(image::BinFamily::Tarn, logger());
    if (!image.Load(imagePath)) return KPL_E_IMAGE_UNREADABLE;
    // The command carries exactly 64 KB: a shorter file is no external firmware.
    if (image.length() < kSize) {
        TARN_LOG_AT(kUnit, "%s(%i) :%s holds %u bytes, not an external firmware.", imagePath,
                    static_cast<unsigned>(image.length()));
        return KPL_E_IMAGE_UNREADABLE;
    }
    TARN_PLAIN("Scanning for the device...");
    steps.report(backup ? 15 : 35, KPL_TEXT_SCANNING);
    uint8_t cdb[readercmd::kQuollWriteCdbLength] = {readercmd::kOpQuoll, 0x00, readercmd::kQuollWrite};
    std::memcpy(cdb + 3, readercmd::kQuollWriteSequence, sizeof readercmd::kQuollWriteSequence);
    const Command write{"Downloading Firmware...", 25, KPL_TEXT_DOWNLOADING, cdb, sizeof cdb, image.data(),
                        kScsiDataOut, "Closing the device....", 15, "%s(%i) :Download of Quoll Ext firmware failed.",
                        KPL_E_FIRMWARE_WRITE};
    return runOnUnit(readerDrive, steps, 15, write);
}

bool ExternalFirmwareName(const char* target, char* out, size_t size) {
    if (!target || !out || size == 0) return false;
    out[0] = '\0';
    const size_t length = std::strlen(target);
    // The file name starts after the last separator; only a dot inside it begins an extension.
    size_t name = 0;
    for (size_t i = 0; i < length; ++i)
        if (target[i] == '\\' || target[i] == '/' || target[i] == ':') name = i + 1;
    const char* dot = std::strrchr(target + name, '.');
    const size_t stem = dot ? static_cast<size_t>(dot - target) : length;
    const int written = std::snprintf(out, size, "%.*s_EXT%s", static_cast<int>(stem), target, target + stem);
    if (written < 0 || static_cast<size_t>(written) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace tarn
