#include "kv7_flash.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

#include <protocol/kv7.h>
#include <protocol/tarn_usb.h>
#include <winsim/ntddscsi.h>

#include "arrival_state.h"
#include "helper_client.h"
#include "plugin_state.h"
#include "tarn_log.h"
#include "usb_requests.h"

namespace tarn {

namespace {

constexpr const char* kUnit = "KV7X";
constexpr DWORD kWritePauseMs = 5;       // before each block write and chip erase
constexpr DWORD kRetryPauseMs = 200;     // before each read-back and sector erase
constexpr DWORD kScsiErasePauseMs = 200;  // after a chip or sector erase by SCSI command
constexpr DWORD kExtendedEraseMs = 10000;
constexpr DWORD kResetLeadMs = 100, kResetPauseMs = 200;
constexpr uint32_t kAddressLimit = 0x10000;  // addresses travel as 16 bits
constexpr uint8_t kStorageReadTimeout = 10;

// What one request came back with. `failedItself`: the request did not go through at all (the
// envelope came back untouched), as opposed to a device that answered with an error.
struct Sent {
    bool ok = false;
    bool failedItself = false;
    uint32_t nt = 0, usb = 0;
    DWORD error = 0;
};

bool byScsi(const TarnDeviceRecord& r) { return kv7::usesScsi(r.dfuType); }

Sent control(const TarnDeviceRecord& r, const ControlSetup& setup, void* data = nullptr, size_t size = 0) {
    Sent s;
    s.ok = ControlRequest(r.deviceHandle, setup, data, size, &s.nt, &s.usb) != 0;
    s.failedItself = !s.ok && s.nt == 0;
    // A device that answered with an error leaves no system error: its statuses tell.
    s.error = s.failedItself ? GetLastError() : ERROR_SUCCESS;
    return s;
}

// A six-byte vendor command (op, sub, address high, address low, n, 0) with n bytes in or out.
Sent scsi(const TarnDeviceRecord& r, uint8_t op, uint8_t sub, uint32_t address, uint8_t n, void* data, bool in) {
    SCSI_PASS_THROUGH_DIRECT p{};
    p.Length = sizeof p;
    p.CdbLength = 6;
    p.DataIn = in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    p.DataTransferLength = data ? n : 0;
    p.DataBuffer = data;
    p.TimeOutValue = 10;
    const uint8_t cdb[6] = {op, sub, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), n, 0};
    std::memcpy(p.Cdb, cdb, sizeof cdb);
    Sent s;
    SetLastError(ERROR_SUCCESS);
    s.ok = BulkOnlyCommand(r.deviceHandle, &p, &s.nt, &s.usb) == 1;
    s.error = s.ok ? 0 : GetLastError();
    s.failedItself = !s.ok;
    return s;
}

bool isGone(uint32_t nt) { return nt == kStatusDeviceRemoved || nt == kStatusDeviceNotConnected; }
// A handle whose device left answers nothing at all: the system says the device is no more.
bool isGone(const Sent& s) {
    return isGone(s.nt) || (s.failedItself && (s.error == ERROR_DEV_NOT_EXIST || s.error == ERROR_DEVICE_NOT_CONNECTED));
}

// A transaction error or babble holds a type 9 or 10 controller until its port is reset.
void resetIfHeld(const TarnDeviceRecord& r, const Sent& s) {
    if (!byScsi(r)) return;
    const uint32_t condition = usbCondition(s.usb);
    if (!s.failedItself && !(s.nt != 0 && (condition == kUsbTransactionError || condition == kUsbBabble))) return;
    SleepEx(kResetLeadMs, TRUE);
    for (int i = 0; i < 2; ++i) {
        if (ResetDevice(helperHandle(), arrival().dfuDeviceObject)) {
            TARN_PLAIN("USB Reset Successful");
            SleepEx(kResetPauseMs, TRUE);
            return;
        }
        TARN_PLAIN("USB Reset not successful");
        SleepEx(kResetPauseMs, TRUE);
    }
}

// The common tail of every block request: the reset, the gone flag; true on success.
bool settled(const TarnDeviceRecord& r, const Sent& s) {
    if (isGone(s)) {
        Kv7DeviceGone() = 1;
        return false;
    }
    resetIfHeld(r, s);
    return s.ok && s.nt == 0;
}

bool outOfMemory(const Sent& s) { return !s.ok && s.error == ERROR_NOT_ENOUGH_MEMORY; }

void logPassThroughError(const Sent& s) {
    TARN_LOG_AT(kUnit, "%s(%i) :Error %x in USB Passthrough IOCTL \n", static_cast<unsigned>(s.error));
}

// The retry budget of the plug-in: attempts, or without end.
bool withinBudget(int32_t tries) { return plugin().retryForever || tries < std::max(plugin().retries, 1); }

}  // namespace

std::atomic<int32_t>& Kv7DeviceGone() {
    static std::atomic<int32_t> gone{0};
    return gone;
}

// ---- one request each ------------------------------------------------------------------------------

int32_t ReadBlock(const TarnDeviceRecord& r, uint32_t address, uint32_t n, uint8_t* buffer) {
    const bool upgrade = r.deviceMode == kModeKv7Upgrade;
    Sent s;
    if (upgrade && byScsi(r)) {
        s = scsi(r, kv7::kOpReadBlock, kv7::kReadBlockSub, address, static_cast<uint8_t>(n), buffer, true);
    } else {
        const auto a = static_cast<uint16_t>(address), count = static_cast<uint16_t>(n);
        s = control(r, upgrade ? requests::kv7UpgradeRead(a, count) : requests::kv7FunctionalRead(a, count), buffer, n);
    }
    if (outOfMemory(s)) return KPL_E_NO_MEMORY;
    if (settled(r, s)) return KPL_OK;
    logPassThroughError(s);
    TARN_PLAIN("Read Error... NtStatus:0x%x. UsbStatus:0x%x", s.nt, s.usb);
    return KPL_E_FIRMWARE_READ;
}

int32_t WriteBlock(const TarnDeviceRecord& r, uint32_t address, uint32_t n, const uint8_t* data) {
    Sent s;
    if (byScsi(r)) {
        uint8_t block[kv7::kBlockSize];
        std::memcpy(block, data, std::min<uint32_t>(n, sizeof block));
        s = scsi(r, kv7::kOpProgram, kv7::kProgramWrite, address, static_cast<uint8_t>(std::min<uint32_t>(n, sizeof block)),
                 block, false);
    } else {
        s = control(r, requests::kv7BlockWrite(static_cast<uint16_t>(address), static_cast<uint16_t>(n)), const_cast<uint8_t*>(data), n);
    }
    if (outOfMemory(s)) return KPL_E_NO_MEMORY;
    if (settled(r, s)) return KPL_OK;
    TARN_PLAIN("Write Error... NtStatus:0x%x. UsbStatus:0x%x", s.nt, s.usb);
    TARN_PLAIN("Write Failed. Add:0x%x, Reason:0x%x", address, static_cast<unsigned>(s.error));
    return KPL_E_FIRMWARE_WRITE;
}

int32_t EraseChip(const TarnDeviceRecord& r) {
    Sent s;
    if (byScsi(r)) {
        s = scsi(r, kv7::kOpProgram, kv7::kProgramEraseChip, 0, 0, nullptr, false);
        SleepEx(kScsiErasePauseMs, TRUE);
    } else {
        s = control(r, requests::kv7ChipErase());
    }
    if (outOfMemory(s)) return KPL_E_NO_MEMORY;
    if (settled(r, s)) return KPL_OK;
    if (s.nt != 0 && usbCondition(s.usb) == kUsbStall) {
        // The controller took the erase and works on it for a while: it answers nothing meanwhile.
        TARN_LOG_AT(kUnit, "%s(%i) : Extended Chip erase allowed");
        SleepEx(kExtendedEraseMs, TRUE);
        return KPL_OK;
    }
    logPassThroughError(s);
    TARN_PLAIN("Erase Chip Error... NtStatus:0x%x. UsbStatus:0x%x", s.nt, s.usb);
    return KPL_E_FIRMWARE_WRITE;
}

int32_t EraseSector(const TarnDeviceRecord& r, uint32_t address) {
    Sent s;
    if (byScsi(r)) {
        s = scsi(r, kv7::kOpProgram, kv7::kProgramEraseSector, address, 0, nullptr, false);
        SleepEx(kScsiErasePauseMs, TRUE);
    } else {
        s = control(r, requests::kv7SectorErase(static_cast<uint16_t>(address)));
    }
    if (outOfMemory(s)) return KPL_E_NO_MEMORY;
    if (settled(r, s)) return KPL_OK;
    TARN_PLAIN("Erase Error... NtStatus:0x%x. UsbStatus:0x%x", s.nt, s.usb);
    return KPL_E_FIRMWARE_WRITE;
}

int32_t FncModeUploadEnd(const TarnDeviceRecord& r) {
    const Sent s = control(r, requests::kv7FunctionalReadEnd());
    if (outOfMemory(s)) return KPL_E_NO_MEMORY;
    if (settled(r, s)) return KPL_OK;
    logPassThroughError(s);
    TARN_PLAIN("KV7_FNCMODE_UPLOAD Error... NtStatus:0x%x. UsbStatus:0x%x", s.nt, s.usb);
    return KPL_E_FIRMWARE_READ;
}

int32_t KV7PrepareForDfu(HANDLE handle) {
    uint32_t nt = 0, usb = 0;
    const BOOL ok = ControlRequest(handle, requests::kv7PrepareForDfu(), nullptr, 0, &nt, &usb);
    if (isGone(nt)) Kv7DeviceGone() = 1;
    if (nt != 0) TARN_PLAIN("KV7PrepareForDfu Error... NtStatus:0x%x. UsbStatus:0x%x", nt, usb);
    return ok ? 1 : 0;
}

int32_t KV7SwitchFncMode(const TarnDeviceRecord& r) {
    const Sent s = byScsi(r) ? scsi(r, kv7::kOpFunctionalMode, 0, 0, 0, nullptr, false)
                             : control(r, requests::kv7SwitchToFunctionalMode());
    if (s.ok) return KPL_OK;
    TARN_PLAIN("KV7_SWITCH_FNCMODE failed... NtStatus:0x%x. UsbStatus:0x%x", s.nt, s.usb);
    SetLastError(s.error);
    return KPL_E_DETACH;
}

// ---- the whole area ---------------------------------------------------------------------------------

int32_t KV7ReadImage(const TarnDeviceRecord& r, uint8_t* buffer, uint32_t length) {
    Kv7DeviceGone() = 0;
    const bool upgrade = r.deviceMode == kModeKv7Upgrade;
    const uint32_t blockSize = upgrade ? kv7::kBlockSize : kv7::kFunctionalReadMax;
    uint32_t address = r.imageBase;
    if (address >= kAddressLimit || length > kAddressLimit - address) {
        TARN_LOG_AT(kUnit, "%s(%i) :Read of 0x%x bytes from 0x%x is outside the flash.", length, address);
        return KPL_E_FIRMWARE_READ;
    }
    for (uint32_t remaining = length; remaining > 0;) {
        const uint32_t n = std::min(remaining, blockSize);
        int32_t status = KPL_OK;
        // A functional-mode read is tried once: its firmware answers or it does not.
        for (int32_t tries = 0; upgrade ? withinBudget(tries) : (tries == 0 || plugin().retryForever); ++tries) {
            if (tries > 0) {
                TARN_PLAIN("Read Add:0x%x Count:0x%x", address, static_cast<unsigned>(tries));
                SleepEx(kRetryPauseMs, TRUE);
            }
            status = ReadBlock(r, address, n, buffer + (address - r.imageBase));
            if (status == KPL_OK || Kv7DeviceGone()) break;
        }
        if (status != KPL_OK) return status;
        if (upgrade) SleepEx(1, TRUE);
        address += n;
        remaining -= n;
    }
    return upgrade ? KPL_OK : FncModeUploadEnd(r);
}

bool KV7StorageRead(const TarnDeviceRecord& r, uint8_t* buffer, uint32_t length) {
    struct {
        SCSI_PASS_THROUGH_DIRECT spt;
        uint8_t sense[32];
    } block{};
    block.spt.Length = sizeof block.spt;
    block.spt.CdbLength = sizeof kv7::kCdbStorageRead;
    block.spt.SenseInfoLength = 0;
    block.spt.DataIn = SCSI_IOCTL_DATA_IN;
    block.spt.DataTransferLength = length;
    block.spt.DataBuffer = buffer;
    block.spt.TimeOutValue = kStorageReadTimeout;
    block.spt.SenseInfoOffset = offsetof(decltype(block), sense);
    std::memcpy(block.spt.Cdb, kv7::kCdbStorageRead, sizeof kv7::kCdbStorageRead);
    DWORD returned = 0;
    if (r.isModule) {
        return DeviceIoControl(r.deviceHandle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &block, sizeof block, &block,
                               sizeof block, &returned, nullptr) &&
               block.spt.ScsiStatus == 0;
    }
    char drive[8];
    std::snprintf(drive, sizeof drive, "\\\\.\\%c:", r.driveLetter ? r.driveLetter : '?');
    HANDLE h = CreateFileA(drive, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        TARN_LOG_AT("tarnDFU", "%s(%i) :CreateFile by using drive letter failed. Error: %xh",
                    static_cast<unsigned>(GetLastError()));
        return false;
    }
    const bool ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &block, sizeof block, &block, sizeof block,
                                    &returned, nullptr) &&
                    block.spt.ScsiStatus == 0;
    CloseHandle(h);
    return ok;
}

// ---- the write ------------------------------------------------------------------------------------------

namespace {

class ImageWrite {
public:
    ImageWrite(const TarnDeviceRecord& r, uint32_t length, const uint8_t* data, ProgressCallback progress,
               volatile int32_t* abortFlag)
        : r_(r), base_(r.imageBase), length_(length), data_(data), progress_(progress), abort_(abortFlag) {}

    int32_t run() {
        Kv7DeviceGone() = 0;
        if (!fits()) {
            TARN_LOG_AT(kUnit, "%s(%i) :Image of 0x%x bytes does not fit the area of 0x%x bytes from 0x%x.", length_,
                        r_.imageSize, base_);
            return KPL_E_FIRMWARE_WRITE;
        }
        if (r_.deviceMode == kModeKv7Upgrade)
            if (const int32_t status = eraseChip(); status != KPL_OK) return status;
        uint32_t total = length_;
        int32_t passBudget = std::max(plugin().retries, 1);
        for (;;) {
            if (const int32_t status = pass(total); status != KPL_OK) return status;
            if (!deferred_) return KPL_OK;  // an image too short to reach the header block
            // The header block, last: it completes the image.
            if (!tryAllowed()) return aborting();
            const int32_t written = WriteBlock(r_, base_ + kv7::kHeaderBlock, deferredLength_, data_ + deferredOffset_);
            if (written == KPL_OK) return KPL_OK;
            if (Kv7DeviceGone()) return aborting();
            if (arrivedAnyway(base_ + kv7::kHeaderBlock, data_ + deferredOffset_, deferredLength_)) return KPL_OK;
            // Its sector is erased and written again, without progress reports, as many times as
            // the budget allows.
            if (!plugin().retryForever && passBudget <= 0) return exhausted();
            --passBudget;
            total = std::min(kv7::kSectorSize, length_);
            if (const int32_t status = eraseSector(base_); status != KPL_OK) return status;
            rewritePending_ = true;
            firstFailed_.reset();
        }
    }

private:
    bool fits() const {
        return r_.imageSize != 0 && length_ != 0 && length_ <= r_.imageSize && base_ < kAddressLimit &&
               length_ <= kAddressLimit - base_;
    }

    // Before every try: an operator abort ends the write as a vanished reader does.
    bool tryAllowed() {
        if (abort_ && *abort_) Kv7DeviceGone() = 1;
        return !Kv7DeviceGone();
    }

    int32_t aborting() {
        TARN_LOG_AT(kUnit, "%s(%i) :Aborting...");
        return KPL_E_USER_ABORT;
    }
    // The tries ran out with the reader still there: a failed write, not one to wait for.
    int32_t exhausted() {
        TARN_LOG_AT(kUnit, "%s(%i) :Aborting...");
        return Kv7DeviceGone() ? KPL_E_USER_ABORT : KPL_E_FIRMWARE_WRITE;
    }

    int32_t eraseChip() {
        int32_t status = KPL_E_FIRMWARE_WRITE;
        for (int32_t attempt = 0; withinBudget(attempt); ++attempt) {
            if (!tryAllowed()) break;
            if (attempt > 0) TARN_LOG_AT(kUnit, "%s(%i) :Try %d to erase chip", attempt);
            SleepEx(kWritePauseMs, TRUE);
            status = EraseChip(r_);
            if (status == KPL_OK || Kv7DeviceGone()) break;
        }
        if (status == KPL_OK) return KPL_OK;
        if (Kv7DeviceGone()) return aborting();
        TARN_LOG_AT(kUnit, "%s(%i) :IOCTL_TARN_PASSTHROUGH failed (Erase Chip).\t\t\t\t\t\tError: %xh.",
                    static_cast<unsigned>(GetLastError()));
        return status;
    }

    int32_t eraseSector(uint32_t sector) {
        int32_t status = KPL_E_FIRMWARE_WRITE;
        for (int32_t attempt = 0; withinBudget(attempt); ++attempt) {
            if (!tryAllowed()) break;
            TARN_PLAIN("Erase Add:0x%x Count:0x%x", sector, static_cast<unsigned>(attempt));
            SleepEx(kRetryPauseMs, TRUE);
            status = EraseSector(r_, sector);
            if (status == KPL_OK || Kv7DeviceGone()) break;
        }
        if (status == KPL_OK) return KPL_OK;
        return Kv7DeviceGone() ? aborting() : status;
    }

    // A write that reported an error may still have stored the block: it counts when it reads back right.
    bool arrivedAnyway(uint32_t address, const uint8_t* source, uint32_t n) {
        uint8_t back[kv7::kBlockSize];
        for (int32_t reads = 0; withinBudget(reads); ++reads) {
            if (!tryAllowed()) return false;
            TARN_PLAIN("Read Add:0x%x Count:0x%x", address, static_cast<unsigned>(reads));
            SleepEx(kRetryPauseMs, TRUE);
            if (ReadBlock(r_, address, n, back) == KPL_OK) return std::memcmp(back, source, n) == 0;
            if (Kv7DeviceGone()) return false;
        }
        return false;
    }

    // One pass over the first `total` bytes, skipping the header block.
    int32_t pass(uint32_t total) {
        uint32_t address = base_, offset = 0, remaining = total, sectorStart = base_;
        int32_t triesLeft = std::max(plugin().retries, 1);
        const uint32_t reportEvery = std::max<uint32_t>(r_.imageSize / kv7::kSectorSize, 1);
        while (remaining > 0) {
            if (Kv7DeviceGone()) return aborting();
            SleepEx(kWritePauseMs, TRUE);
            if (!tryAllowed()) return aborting();
            const uint32_t n = std::min(remaining, kv7::kBlockSize);
            const uint8_t* source = data_ + offset;
            if (address == base_ + kv7::kHeaderBlock) {
                deferred_ = true;
                deferredOffset_ = offset;
                deferredLength_ = n;
                offset += n, address += n, remaining -= n;
                continue;
            }
            if (address % kv7::kSectorSize == 0) {
                if (address > sectorStart) triesLeft = std::max(plugin().retries, 1);
                sectorStart = address;
            }
            if (WriteBlock(r_, address, n, source) != KPL_OK) {
                if (Kv7DeviceGone()) return aborting();
                if (!arrivedAnyway(address, source, n)) {
                    // A bad block: its sector is erased and written again from its start, as many
                    // times as the budget allows; progress waits until the write is back at the
                    // block that failed first.
                    if (!plugin().retryForever && triesLeft <= 0) return exhausted();
                    if (!rewritePending_) {
                        firstFailed_ = address;
                        rewritePending_ = true;
                    }
                    address = sectorStart;
                    offset = sectorStart - base_;
                    remaining = total - offset;
                    --triesLeft;
                    if (Kv7DeviceGone()) return aborting();
                    if (const int32_t status = eraseSector(sectorStart); status != KPL_OK) return status;
                    continue;
                }
            }
            bool counted = true;
            if (rewritePending_) {
                counted = firstFailed_ && *firstFailed_ == address;
                if (counted) {
                    rewritePending_ = false;
                    firstFailed_.reset();
                }
            }
            if (counted) {
                if (blocksCounted_ % reportEvery == 0) Report(progress_, 1, KPL_TEXT_DOWNLOADING);
                ++blocksCounted_;
            }
            offset += n, address += n, remaining -= n;
        }
        return KPL_OK;
    }

    const TarnDeviceRecord& r_;
    const uint32_t base_, length_;
    const uint8_t* data_;
    ProgressCallback progress_;
    volatile int32_t* abort_;
    bool rewritePending_ = false;
    std::optional<uint32_t> firstFailed_;
    bool deferred_ = false;
    uint32_t deferredOffset_ = 0, deferredLength_ = 0;
    uint32_t blocksCounted_ = 0;
};

}  // namespace

int32_t KV7WriteImage(const TarnDeviceRecord& r, uint32_t length, const uint8_t* data, ProgressCallback progress,
                      volatile int32_t* abortFlag) {
    if (!data) return KPL_E_FIRMWARE_WRITE;
    return ImageWrite(r, length, data, progress, abortFlag).run();
}

}  // namespace tarn
