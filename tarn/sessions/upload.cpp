// KPLUploadFirmware: the firmware of one listed reader into a file the operator chose. The reader
// is brought into upgrade mode, its firmware read and written to the file, and the reader
// returned to functional mode (one found in upgrade mode stays there). The reader of product
// type 16 first gives its external firmware, into a second file beside the target ("_EXT" before
// the extension). Files are only left behind when the whole upload went through: a failed call
// leaves nothing that could pass for a backup.
#include <cstring>

#include <image/binfile.h>
#include <protocol/kv7.h>

#include "arrival.h"
#include "device_list.h"
#include "plugin_state.h"
#include "quoll.h"
#include "sessions.h"
#include "tarn_device.h"
#include "tarn_log.h"

using namespace tarn;

namespace {

constexpr const char* kUnit = "kpltarn";

// The file the external firmware goes to, beside the target.
struct ExternalFile {
    char path[KPL_TEXT_SIZE] = {};
    bool created = false;
};

// Saves the reader's external firmware into the file beside the target, halving every step of the
// call from here on.
int32_t uploadExternal(const TarnDeviceRecord& r, const char* target, Steps& steps, ExternalFile* external) {
    steps.halve();
    if (!ExternalFirmwareName(target, external->path, sizeof external->path)) {
        TARN_LOG_AT(kUnit, "%s(%i) :External firmware file name too long for %s", target);
        return KPL_E_OUTPUT_CREATE;
    }
    const int32_t status = UploadQuollExtFw(external->path, r.driveLetter, steps);
    external->created = status != KPL_E_OUTPUT_CREATE;
    return status;
}

// Steps 1 to 9; the first failure is the status. `created` tells whether the target file was made.
int32_t upload(DeviceInfoList* list, DeviceInfoEntry* entry, const char* target, Steps& steps,
               volatile int32_t* abortFlag, image::BinFile& copy, bool* skipSwitchBack, bool* created,
               ExternalFile* external, bool* kv7Reader) {
    auto* r = static_cast<TarnDeviceRecord*>(entry->device);
    if (const int32_t status = CreateKpltarnWnd(); status != KPL_OK) {
        TARN_LOG_AT(kUnit, "%s(%i) :CreateKpltarnWnd () failed.");
        return status;
    }
    steps.report(0, KPL_TEXT_START);
    if (const int32_t status = ExclusiveDfu(list, *r, false, abortFlag); status != KPL_OK) return status;
    if (const int32_t status = CheckAndUpdateUsbstorDevExt(r); status != KPL_OK) {
        TARN_LOG_AT(kUnit, "%s(%i) :CheckAndUpdateUsbstorDevExt Failed.");
        return status;
    }
    if (kv7::isKv7Type(r->dfuType) || r->deviceMode == kModeKv7Upgrade) {
        // Read where it is: a KV7 reader is neither switched nor sent back by an upload.
        *kv7Reader = true;
        return KV7Upload(entry, target, steps, created);
    }
    TARN_LOG_AT(kUnit, "%s(%i) :DeviceType = %d", static_cast<int>(r->deviceType));
    if (HasExternalFirmware(*r)) {
        if (const int32_t status = uploadExternal(*r, target, steps, external); status != KPL_OK) {
            TARN_LOG_AT(kUnit, "%s(%i) :Error in uploading firmware");
            return status;
        }
    }
    TARN_PLAIN("Switching to DFU Mode...");
    steps.report(35, KPL_TEXT_SWITCH_TO_DFU);
    TARN_LOG_AT(kUnit, "%s(%i) :DfuType = %d", static_cast<int>(r->dfuType));
    *skipSwitchBack = r->deviceMode == kModeUpgrade;
    if (const int32_t status = SwitchToDFU(list, entry, abortFlag); status != KPL_OK) {
        TARN_LOG_AT(kUnit, "%s(%i) :SwitchToDFU failed.");
        return status;
    }
    if (r->deviceHandle == INVALID_HANDLE_VALUE) return KPL_E_TO_UPGRADE_MODE;  // the wait was ended
    TARN_PLAIN("Uploading Firmware...");
    steps.report(25, KPL_TEXT_UPLOADING);
    const int32_t status = UploadToFile(entry, copy, FirmwareLength(*r), target, true);
    *created = status != KPL_E_OUTPUT_CREATE;
    if (status != KPL_OK) TARN_LOG_AT(kUnit, "%s(%i) :Upload to file failed.");
    return status;
}

}  // namespace

KPL_EXPORT int32_t KPLUploadFirmware(DeviceInfoList* list, uint8_t index, const char* targetPath,
                                     ProgressCallback progress, volatile int32_t* abortFlag) {
    if (!list || index >= KPL_MAX_DEVICES || !list->entries[index].name[0] || !list->entries[index].device) {
        TARN_LOG_AT(kUnit, "%s(%i) :Invalid device index %d", static_cast<int>(index));
        return KPL_E_SYSTEM;
    }
    DeviceInfoEntry* entry = &list->entries[index];
    auto* r = static_cast<TarnDeviceRecord*>(entry->device);
    char target[KPL_TEXT_SIZE] = {};
    std::snprintf(target, sizeof target, "%s", targetPath ? targetPath : "");
    bool skipSwitchBack = false, created = false, kv7Reader = false;
    Steps steps(progress, false);
    ExternalFile external;
    int32_t status;
    {
        image::BinFile copy(image::BinFamily::Tarn, logger());
        status = upload(list, entry, target, steps, abortFlag, copy, &skipSwitchBack, &created, &external, &kv7Reader);
    }
    // A file that does not hold the whole firmware must not pass for a backup, and an external
    // firmware without the reader's own firmware beside it is half a backup.
    if (status != KPL_OK && created) DeleteFileA(target);
    if (status != KPL_OK && external.created) DeleteFileA(external.path);
    if (!kv7Reader) {
        TARN_PLAIN("Switching to Functional Mode...");
        steps.report(30, KPL_TEXT_SWITCH_TO_FUNCTIONAL);
        if (!skipSwitchBack) {
            const int32_t back = SwitchToFunctional(entry, abortFlag, status != KPL_OK);
            if (status == KPL_OK) status = back;
        }
    }
    ExclusiveDfu(list, *r, true, abortFlag);
    r->transferred = 1;
    if (status == KPL_OK) {
        TARN_PLAIN("Upload Completed Successfully");
        // Halved steps lose their odd halves: the last report makes up the whole.
        steps.finish(10, KPL_TEXT_UPLOAD_DONE);
    }
    DestroyKpltarnWnd();
    return status;
}
