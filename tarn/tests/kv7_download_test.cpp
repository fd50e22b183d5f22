// KV7 readers through KPLTARN.DLL: a download programs the image block by block into the
// programmable area, carrying the reader's serial and keeping the product type in its
// configuration memory, whatever the controller type (control requests or SCSI commands) and
// whichever driver serves it; bad blocks are read back, cured by a sector erase or given up on
// (and the reader stays in upgrade mode for another run); a reader that vanishes mid-write is
// waited for and written again; an upload writes the area byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <protocol/kv7.h>

#include "config_file.h"
#include "kv7_flash.h"
#include "tarn_log.h"
#include "plugin_lab.h"
#include "tarn_device.h"

namespace {

using namespace tarntest;
using namespace usbtest;

class Kv7Download : public TarnPlugin {
protected:
    // A KV7 reader of `type` on the external hub, on its own driver or the mass-storage driver,
    // with serial `serial` (each reader its own: a reader is known to the system by it).
    void attach(const std::string& id, int type, int port, const char* drive, const std::string& serial,
                const char* driver = "own", int eraseBusyMs = 0) {
        lab::Lab::current().attachDevice({{"kind", "kv7-reader"}, {"id", id}, {"hub", "hub-1"}, {"port", port},
                                          {"dfu-type", type}, {"drive", drive}, {"driver", driver},
                                          {"serial", serial}, {"product-type", 5}, {"erase-busy", eraseBusyMs}});
    }
    int indexOfType(int type) const {
        for (int i = 0; i < KPL_MAX_DEVICES && list_.entries[i].name[0]; ++i)
            if (static_cast<const tarn::TarnDeviceRecord*>(list_.entries[i].device)->dfuType == type) return i;
        return -1;
    }
    int32_t downloadTo(int type, const std::string& image, const std::string& backup = "") {
        const int i = indexOfType(type);
        EXPECT_GE(i, 0) << "no reader of type " << type << testsupport::allLogged();
        if (i < 0) return -1;
        return call<KPLDownloadFirmware_t>("KPLDownloadFirmware")(&list_, static_cast<uint8_t>(i), backup.c_str(),
                                                                  image.c_str(), nullptr, &abort_);
    }
    std::string kv7Image(const std::string& name, int type, int productType = 5) {
        image::ImageSpec spec = image::DefaultImageSpec(image::BinFamily::Tarn, type);
        spec.versionMajor = 3;
        spec.versionMinor = 1;
        spec.productType = static_cast<uint8_t>(productType);
        return writeImageFile(spec, dir_ / name);
    }
    // The programmable area of a KV7 reader's flash.
    static Bytes areaOf(const std::string& id, int type) {
        const Bytes flash = flashOf(id);
        const kv7::Layout l = kv7::layoutOf(static_cast<unsigned>(type));
        if (flash.size() < l.base + l.size) return {};
        return Bytes(flash.begin() + l.base, flash.begin() + l.base + l.size);
    }
    static Bytes eepromOf(const std::string& id) {
        return readFile(lab::Lab::current().deviceDir(id) / "eeprom.bin");
    }
};

// Each controller type, on either driver, takes an image of its kind: the area holds the image
// with the reader's serial, the backup the old area, and the configuration memory the image's
// product type (an image for type 7 names none: the memory keeps its own) and the boot-ROM block
// of the controller.
TEST_F(Kv7Download, EveryControllerTypeTakesTheImageAndKeepsItsSerial) {
    struct Case {
        int type;
        int port;
        const char* drive;
        const char* driver;
        uint8_t productTypeAfter;
    };
    const Case cases[] = {{7, 1, "K", "own", 5}, {8, 4, "L", "usbstor", 0x21}, {9, 1, "K", "usbstor", 0x21},
                          {10, 4, "L", "own", 0x21}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string id = "kv7-" + std::to_string(c.type);
        const std::string serial = "00ABCD" + std::to_string(10 + c.type);
        attach(id, c.type, c.port, c.drive, serial, c.driver);
        settle();
        ASSERT_EQ(scan(), KPL_OK) << testsupport::allLogged();
        const Bytes old = areaOf(id, c.type);
        const std::string image = kv7Image(id + ".bin", c.type, 0x21);
        const std::string backup = (dir_ / (id + ".bak")).string();
        testsupport::logged().clear();
        ASSERT_EQ(downloadTo(c.type, image, backup), KPL_OK) << testsupport::allLogged();
        EXPECT_EQ(readFile(backup), old) << "the backup is the old area";
        EXPECT_TRUE(holdsImageButItsSerial(areaOf(id, c.type), readFile(image)));
        EXPECT_EQ(firmwareOf(areaOf(id, c.type)).serial, "number " + serial);
        const Bytes eeprom = eepromOf(id);
        ASSERT_GE(eeprom.size(), 34u);
        EXPECT_EQ(eeprom[33], c.productTypeAfter);
        EXPECT_EQ(eeprom[32], static_cast<uint8_t>(~c.productTypeAfter));
        const auto boot = kv7::bootInfo(static_cast<unsigned>(c.type));
        EXPECT_TRUE(std::equal(boot.begin(), boot.end(), eeprom.begin()));
        EXPECT_TRUE(testsupport::loggedMessage("Download Completed Successfully"));
        lab::Lab::current().detachDevice(id);
    }
}

// What goes wrong during the write, on both control paths: a block whose write reports an error
// but holds its data, one cured by erasing its sector (the header block too, written after the
// rest: its sector is written again before it), one never cured (a write failure, 214, the
// reader left in upgrade mode and written by the next run with its serial), a reader that vanishes
// at a block and comes back in its boot ROM (it was written last the block that would let it boot,
// so it comes back there, and is written again), a controller held by a transaction error or
// babble until its port is reset, and a chip erase that keeps the controller busy.
TEST_F(Kv7Download, EachFaultOfTheWriteEndsWithTheImageInTheReaderOrItInUpgradeMode) {
    struct Case {
        int type;
        const char* fault;
        int eraseBusyMs;
        int32_t status;
        std::vector<const char*> logged;
        const char* notLogged;
    };
    const Case cases[] = {
        {7, "bad:block+1040:written", 0, KPL_OK, {"Write Failed. Add:0x9040, Reason:0x0", "Read Add:0x9040 Count:0x0"}, "Erase Add:"},
        {9, "bad:block+1040:written", 0, KPL_OK, {"Write Failed. Add:0x1040, Reason:0x0", "Read Add:0x1040 Count:0x0"}, "Erase Add:"},
        {7, "bad:block+2080:erase", 0, KPL_OK, {"Erase Add:0xa000 Count:0x0"}, "Aborting..."},
        {10, "bad:block+2080:erase", 0, KPL_OK, {"Erase Add:0x2000 Count:0x0"}, "Aborting..."},
        {8, "bad:block+1040:never", 0, KPL_E_FIRMWARE_WRITE, {"Aborting...", "Download Failed. Retry Again..."}, nullptr},
        {9, "bad:block+40:never", 0, KPL_E_FIRMWARE_WRITE, {"Aborting...", "Download Failed. Retry Again..."}, nullptr},
        {7, "bad:block+C0:erase", 0, KPL_OK, {"Write Failed. Add:0x80c0, Reason:0x0", "Erase Add:0x8000 Count:0x0"}, nullptr},
        {9, "bad:block+C0:never", 0, KPL_E_FIRMWARE_WRITE, {"Erase Add:0x0 Count:0x0", "Aborting..."}, nullptr},
        {7, "replug:usb:41.05+2000", 0, KPL_OK, {"Waiting for a DFU device..."}, nullptr},
        {9, "replug:E500+2000", 0, KPL_OK, {"Waiting for a DFU device..."}, nullptr},
        {9, "usbstatus:bulk:out:C0000011:1@40", 0, KPL_OK, {"USB Reset Successful"}, "Aborting..."},
        {10, "usbstatus:bulk:in:C0000012:1@40", 0, KPL_OK, {"USB Reset Successful"}, "Aborting..."},
        {8, nullptr, 8000, KPL_OK, {" Extended Chip erase allowed"}, nullptr},
        {9, nullptr, 8000, KPL_OK, {" Extended Chip erase allowed"}, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "kv7-case" + std::to_string(n++);
        SCOPED_TRACE(id + " type " + std::to_string(c.type) + " " + (c.fault ? c.fault : "erase busy"));
        const std::string serial = "00AB" + std::to_string(1000 + n);
        attach(id, c.type, 1 + 3 * (n % 2), "K", serial, "own", c.eraseBusyMs);
        settle();
        ASSERT_EQ(scan(), KPL_OK) << testsupport::allLogged();
        if (c.fault) lab::Lab::current().applyFault(id, c.fault);
        const std::string image = kv7Image(id + ".bin", c.type, 0x21);
        testsupport::logged().clear();
        EXPECT_EQ(downloadTo(c.type, image), c.status) << testsupport::allLogged();
        for (const char* line : c.logged) EXPECT_TRUE(testsupport::loggedMessage(line)) << line;
        if (c.notLogged) {
            EXPECT_FALSE(testsupport::loggedMessage(c.notLogged)) << c.notLogged;
        }
        if (c.status != KPL_OK) {
            // Left in its boot ROM, it is listed in upgrade mode and written by the next run.
            lab::Lab::current().applyFault(id, "clear");
            settle();
            ASSERT_EQ(scan(), KPL_OK);
            const int again = indexOfType(c.type);
            ASSERT_GE(again, 0);
            EXPECT_EQ(list_.entries[again].inUpgradeMode, 1);
            EXPECT_EQ(downloadTo(c.type, image), KPL_OK) << testsupport::allLogged();
        }
        EXPECT_TRUE(holdsImageButItsSerial(areaOf(id, c.type), readFile(image)));
        EXPECT_EQ(firmwareOf(areaOf(id, c.type)).serial, "number " + serial);
        lab::Lab::current().detachDevice(id);
    }
}

// The operator's abort in the middle of the write ends it at once (212), without waiting for the
// reader, which stays in upgrade mode and is written by the next run; each controller's write
// reports 64 steps of one in all.
std::atomic<int32_t>* abortAfterTen = nullptr;
int progressSteps = 0;
void countAndAbort(int32_t step, const char*) {
    if (step != 1) return;
    if (++progressSteps == 10 && abortAfterTen) *abortAfterTen = 1;
}

TEST_F(Kv7Download, AnAbortEndsTheWriteAndTheNextRunWritesTheReader) {
    for (int type : {8, 10}) {
        SCOPED_TRACE(type);
        const std::string id = "kv7-" + std::to_string(type);
        const std::string serial = "00AB" + std::to_string(2000 + type);
        attach(id, type, type == 8 ? 1 : 4, "K", serial);
        settle();
        ASSERT_EQ(scan(), KPL_OK);
        const std::string image = kv7Image(id + ".bin", type);
        std::atomic<int32_t> abort{0};
        abortAfterTen = &abort;
        progressSteps = 0;
        testsupport::logged().clear();
        const int i = indexOfType(type);
        ASSERT_GE(i, 0);
        auto download = [&](ProgressCallback progress) {
            return call<KPLDownloadFirmware_t>("KPLDownloadFirmware")(
                &list_, static_cast<uint8_t>(indexOfType(type)), "", image.c_str(), progress,
                reinterpret_cast<volatile int32_t*>(&abort));
        };
        EXPECT_EQ(download(countAndAbort), KPL_E_USER_ABORT) << testsupport::allLogged();
        abortAfterTen = nullptr;
        EXPECT_EQ(progressSteps, 10);
        EXPECT_TRUE(testsupport::loggedMessage("Aborting..."));
        EXPECT_TRUE(testsupport::loggedMessage("Download Failed. Retry Again..."));
        EXPECT_FALSE(testsupport::loggedMessage("Waiting for a DFU device..."));

        abort = 0;
        settle();
        ASSERT_EQ(scan(), KPL_OK);
        progressSteps = 0;
        EXPECT_EQ(download(countAndAbort), KPL_OK) << testsupport::allLogged();
        EXPECT_EQ(progressSteps, 64);
        EXPECT_TRUE(holdsImageButItsSerial(areaOf(id, type), readFile(image)));
        EXPECT_EQ(firmwareOf(areaOf(id, type)).serial, "number " + serial);
        lab::Lab::current().detachDevice(id);
    }
}

// The budget of a sector: with RETRIES r a bad block, read back after each of its failures, has its
// sector erased and rewritten r + 1 times, and the write is given up (214) when the block still
// fails; with RETRIES -1 there is no end to it but the operator's abort (212).
std::atomic<int32_t>* abortOnFifthErase = nullptr;
void loggerAbortingOnFifthErase(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    testsupport::logged().push_back(line);
    if (abortOnFifthErase && std::string(line).rfind("Erase Add:", 0) == 0 &&
        testsupport::occurrences("Erase Add:") == 5)
        *abortOnFifthErase = 1;
}

TEST_F(Kv7Download, ABadBlockIsTriedAsOftenAsTheRetriesSay) {
    attach("kv7", 9, 1, "K", "00AB4000");
    lab::Lab::current().applyFault("kv7", "bad:block+1040:never");
    const std::string image = kv7Image("kv7.bin", 9);
    const fs::path config = dir_ / "Zelfin.cfg";
    std::atomic<int32_t> abort{0};
    call<KPLInitializeLogger_t>("KPLInitializeLogger")(loggerAbortingOnFifthErase);
    struct Case {
        const char* retries;
        int32_t status;
        size_t erases, reads;
    };
    for (const Case& c : {Case{"0", KPL_E_FIRMWARE_WRITE, 1, 2}, Case{"2", KPL_E_FIRMWARE_WRITE, 3, 4},
                          Case{"-1", KPL_E_USER_ABORT, 5, 5}}) {
        SCOPED_TRACE(std::string("RETRIES ") + c.retries);
        writeConfig(config, {{"RETRIES", c.retries}});
        settle();
        ASSERT_EQ(scan(config.c_str()), KPL_OK);
        abort = 0;
        abortOnFifthErase = &abort;
        testsupport::logged().clear();
        EXPECT_EQ(call<KPLDownloadFirmware_t>("KPLDownloadFirmware")(&list_, static_cast<uint8_t>(indexOfType(9)), "",
                                                                     image.c_str(), nullptr,
                                                                     reinterpret_cast<volatile int32_t*>(&abort)),
                  c.status);
        abortOnFifthErase = nullptr;
        EXPECT_EQ(testsupport::occurrences("Erase Add:0x1000"), c.erases) << testsupport::allLogged();
        EXPECT_EQ(testsupport::occurrences("Read Add:0x1040"), c.reads);
        EXPECT_TRUE(testsupport::loggedMessage("Aborting..."));
    }
}

// A reader that refused to leave for its boot ROM is still in functional mode: the download fails
// with the switch's status and leaves it there, not waiting for it as if it were in upgrade mode.
TEST_F(Kv7Download, AReaderThatNeverLeftStaysAsItWas) {
    attach("kv7", 7, 1, "K", "00AB5000");
    settle();
    ASSERT_EQ(scan(), KPL_OK);
    lab::Lab::current().applyFault("kv7", "fail:usb:41.D3");
    testsupport::logged().clear();
    EXPECT_EQ(downloadTo(7, kv7Image("kv7.bin", 7)), KPL_E_TO_UPGRADE_MODE) << testsupport::allLogged();
    EXPECT_TRUE(testsupport::loggedMessage("Prepare For DFU failed"));
    EXPECT_FALSE(testsupport::loggedMessage("Download Failed. Retry Again..."));
    EXPECT_EQ(static_cast<const tarn::TarnDeviceRecord*>(list_.entries[indexOfType(7)].device)->deviceMode,
              tarn::kModeOwnDriver);
}

// An image that does not fit the area is refused before anything is sent: no erase, no block.
TEST(Kv7Write, AnImageThatDoesNotFitTheAreaIsRefusedBeforeTheReaderIsTouched) {
    testsupport::logged().clear();
    tarn::setLogger(testsupport::captureLog);
    struct Case {
        const char* what;
        uint32_t base, size, length;
    };
    const std::vector<uint8_t> data(0x10000, 0x5A);
    for (const Case& c : {Case{"no area", 0x8000, 0, 0x8000}, Case{"longer than the area", 0x8000, 0x8000, 0x8001},
                          Case{"past 16-bit addresses", 0x8000, 0x9000, 0x9000}, Case{"empty", 0, 0xC000, 0}}) {
        SCOPED_TRACE(c.what);
        tarn::TarnDeviceRecord r{};
        r.deviceHandle = INVALID_HANDLE_VALUE;
        r.deviceMode = tarn::kModeKv7Upgrade;
        r.dfuType = 7;
        r.imageBase = c.base;
        r.imageSize = c.size;
        testsupport::logged().clear();
        EXPECT_EQ(tarn::KV7WriteImage(r, c.length, data.data(), nullptr, nullptr), KPL_E_FIRMWARE_WRITE);
        ASSERT_EQ(testsupport::logged().size(), 1u) << testsupport::allLogged();
        EXPECT_NE(testsupport::logged()[0].find("does not fit the area"), std::string::npos);
    }
    tarn::setLogger(nullptr);
}

// An upload writes the programmable area byte for byte, read where the reader is: through its
// storage unit (its drive, or its handle when it has none), through the helper driver on the
// mass-storage driver, block by block by its firmware when the storage unit does not answer, or
// by its boot ROM in upgrade mode (which has no storage unit to ask). A reader whose area cannot
// be read gives 213 and leaves no file.
TEST_F(Kv7Download, AnUploadWritesTheAreaByteForByteOrNoFile) {
    lab::Lab& lab = lab::Lab::current();
    lab.attachDevice({{"kind", "kv7-reader"}, {"id", "drive"}, {"hub", "hub-1"}, {"port", 1}, {"dfu-type", 7},
                      {"drive", "K"}, {"serial", "00AB3001"}});
    lab.attachDevice({{"kind", "kv7-reader"}, {"id", "usbstor"}, {"hub", "hub-1"}, {"port", 4}, {"dfu-type", 9},
                      {"drive", "L"}, {"driver", "usbstor"}, {"serial", "00AB3002"}});
    lab.attachDevice({{"kind", "kv7-reader"}, {"id", "nodrive"}, {"port", 2}, {"dfu-type", 8}, {"drive", "none"},
                      {"serial", "00AB3003"}});
    lab.attachDevice({{"kind", "kv7-reader"}, {"id", "boot"}, {"port", 3}, {"dfu-type", 10}, {"mode", "upgrade"}});
    settle();
    ASSERT_EQ(scan(), KPL_OK);
    auto upload = [&](int type, const fs::path& target) {
        return call<KPLUploadFirmware_t>("KPLUploadFirmware")(&list_, static_cast<uint8_t>(indexOfType(type)),
                                                              target.c_str(), nullptr, &abort_);
    };
    struct Case {
        const char* id;
        int type;
        const char* fault;
    };
    for (const Case& c : {Case{"drive", 7, nullptr}, Case{"usbstor", 9, nullptr}, Case{"nodrive", 8, nullptr},
                          Case{"nodrive", 8, "fail:AC00A0"}, Case{"boot", 10, nullptr}}) {
        SCOPED_TRACE(std::string(c.id) + (c.fault ? " storage unit silent" : ""));
        if (c.fault) lab.applyFault(c.id, c.fault);
        const fs::path target = dir_ / (std::string(c.id) + ".bin");
        testsupport::logged().clear();
        ASSERT_EQ(upload(c.type, target), KPL_OK) << testsupport::allLogged();
        EXPECT_EQ(readFile(target), areaOf(c.id, c.type));
        EXPECT_TRUE(testsupport::loggedMessage("Upload Completed Successfully"));
        EXPECT_FALSE(testsupport::loggedMessage("Switching to Functional Mode..."));
        if (c.type == 10) {
            EXPECT_EQ(testsupport::occurrences("CreateFile by using drive letter failed"), 0u);
        }
    }
    settle();
    ASSERT_EQ(scan(), KPL_OK);
    EXPECT_EQ(list_.entries[indexOfType(7)].inUpgradeMode, 0) << "an upload leaves a reader where it was";
    EXPECT_EQ(list_.entries[indexOfType(10)].inUpgradeMode, 1);

    lab.applyFault("nodrive", "fail:usb:C1.D4:1@2");  // the storage unit still silent
    const fs::path failed = dir_ / "failed.bin";
    EXPECT_EQ(upload(8, failed), KPL_E_FIRMWARE_READ);
    EXPECT_FALSE(fs::exists(failed)) << "no file named as if it held the firmware";
}

}  // namespace
