// The download and upload of a KV7 reader: its firmware is read where it is (through its storage
// unit, or block by block), its serial number carried into the image, and the image programmed
// block by block in its boot ROM. A reader lost during the write is waited for and written again
// from the start, a few times; whatever happens after the switch, the record says the reader is
// in upgrade mode, so that the download session leaves it there for another try unless the
// write completed.
#include <image/binfile.h>
#include <protocol/kv7.h>

#include "arrival.h"
#include "arrival_state.h"
#include "helper_client.h"
#include "kv7.h"
#include "kv7_flash.h"
#include "plugin_state.h"
#include "serials.h"
#include "sessions.h"
#include "tarn_log.h"

namespace tarn {

namespace {

constexpr const char* kUnit = "KV7X";
constexpr int kWriteAttempts = 5;

// A reader on the generic mass-storage driver is reached through the helper driver, which must
// know which device the requests are for.
int32_t selectDevice(const TarnDeviceRecord& r) {
    if (r.deviceMode != kModeMassStorage) return KPL_OK;
    if (SendDeviceObject(helperHandle(), static_cast<uint32_t>(r.deviceObject))) return KPL_OK;
    TARN_LOG_AT(kUnit, "%s(%i) : Error %x in Obtaining Device object", static_cast<unsigned>(GetLastError()));
    return KPL_E_SYSTEM;
}

}  // namespace

bool Kv7ImageFits(const TarnDeviceRecord& r, int imageType) {
    return kv7::isKv7Type(static_cast<unsigned>(imageType)) && kv7::isKv7Type(r.dfuType) &&
           kv7::usesScsi(static_cast<unsigned>(imageType)) == kv7::usesScsi(r.dfuType);
}

int32_t KV7Download(DeviceInfoList* list, DeviceInfoEntry* entry, const char* backupPath, image::BinFile& image,
                    const char* place, ProgressCallback progress, volatile int32_t* abortFlag) {
    auto* r = static_cast<TarnDeviceRecord*>(entry->device);
    image::BinFile deviceCopy(image::BinFamily::Tarn, logger());
    const bool backupRequested = backupPath && backupPath[0];
    SetKv7Layout(r);
    if (const int32_t status = selectDevice(*r); status != KPL_OK) return status;
    if (backupRequested) {
        TARN_PLAIN("Uploading Existing Firmware...");
        Report(progress, 3, KPL_TEXT_BACKUP);
        TARN_LOG_AT(kUnit, "%s(%i) :Upload file name = %s", backupPath);
    } else {
        TARN_PLAIN("Gathering Information...");
        Report(progress, 3, KPL_TEXT_GATHERING);
    }
    if (const int32_t status = UploadToFile(entry, deviceCopy, r->imageSize, backupPath, backupRequested);
        status != KPL_OK) {
        TARN_LOG_AT(kUnit, "%s(%i) :UploadToFile failed");
        return status;
    }
    TARN_LOG_AT(kUnit, "%s(%i) :Patching Serial number");
    const int32_t serial =
        r->deviceMode == kModeKv7Upgrade ? SerialOfReaderInUpgradeMode(deviceCopy, image, place)
                                         : CarrySerial(deviceCopy, image, place);
    if (serial != KPL_OK) return serial == KPL_E_NO_MEMORY ? serial : KPL_E_SERIAL_CARRY;
    arrival().expectedType = ExpectedTypeOf(image.data(), image.length());

    for (int attempt = 0;; ++attempt) {
        if (attempt == 0) {
            TARN_PLAIN("Switching to DFU Mode...");
            Report(progress, 3, KPL_TEXT_SWITCH_TO_DFU);
            if (const int32_t status = SwitchToDFU(list, entry, abortFlag); status != KPL_OK) {
                TARN_LOG_AT(kUnit, "%s(%i) :Prepare For DFU failed");
                // Once the request went out, the reader may be in its boot ROM already: it is
                // left for another try there, not sent back. One that never left stays as it is.
                if (r->deviceMode == kModeSwitching) r->deviceMode = kModeKv7Upgrade;
                return status;
            }
            if (r->deviceHandle == INVALID_HANDLE_VALUE) {  // the wait was ended without the reader
                r->deviceMode = kModeKv7Upgrade;
                return KPL_E_TO_UPGRADE_MODE;
            }
            WriteProductInfo(*r);
        } else {
            TARN_PLAIN("Waiting for a DFU device...");
            Report(progress, 0, 0);
            Report(progress, 6, KPL_TEXT_WAITING_FOR_DFU);
            if (const int32_t status = RecoverDevice(entry, abortFlag, true); status != KPL_OK) {
                TARN_LOG_AT(kUnit, "%s(%i) :Recover DFU device failed");
                r->deviceMode = kModeKv7Upgrade;
                return status;
            }
        }
        TARN_PLAIN("Downloading Firmware...");
        const int32_t status = KV7WriteImage(*r, image.length(), image.data(), progress, abortFlag);
        if (status == KPL_OK) {
            r->deviceMode = kModeKv7Upgrade;
            return KPL_OK;
        }
        TARN_LOG_AT(kUnit, "%s(%i) :IOCTL_TARN_PASSTHROUGH failed. Error: %xh.", static_cast<unsigned>(GetLastError()));
        r->deviceMode = kModeKv7Upgrade;
        if (status != KPL_E_USER_ABORT) return status;
        // The reader went away: its handle is dead. It comes back in its boot ROM, and is written again.
        if (r->deviceHandle != INVALID_HANDLE_VALUE && r->deviceHandle != helperHandle()) CloseHandle(r->deviceHandle);
        r->deviceHandle = INVALID_HANDLE_VALUE;
        Kv7DeviceGone() = 0;
        if ((abortFlag && *abortFlag) || attempt + 1 >= kWriteAttempts) return status;
    }
}

int32_t KV7Upload(DeviceInfoEntry* entry, const char* target, Steps& steps, bool* created) {
    auto* r = static_cast<TarnDeviceRecord*>(entry->device);
    TARN_PLAIN("Uploading Firmware...");
    steps.report(35, KPL_TEXT_UPLOADING);
    SetKv7Layout(r);
    image::BinFile copy(image::BinFamily::Tarn, logger());
    if (const int32_t status = selectDevice(*r); status != KPL_OK) return status;
    steps.report(25, KPL_TEXT_UPLOADING);
    const int32_t status = UploadToFile(entry, copy, r->imageSize, target, true);
    *created = status != KPL_E_OUTPUT_CREATE;
    if (status != KPL_OK) {
        TARN_LOG_AT(kUnit, "%s(%i) :Upload to file failed.");
        return status;
    }
    steps.report(30, KPL_TEXT_UPLOADING);
    return KPL_OK;
}

}  // namespace tarn
