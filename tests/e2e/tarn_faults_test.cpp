// What goes wrong while a Tarn reader is written or read, one whole run for each: the reader
// refusing to leave, not coming back until its port's power goes round or coming back on the
// mass-storage driver, bad KV7 blocks, a request that times out, the reader pulled out
// half-way, a damaged read-back, the operator cancelling at each wait, a helper driver or a DFU
// package that cannot be had, another reader pulled out during the scan. Each row checks what the
// operator is shown and what the log tells, where the reader is left, and then — the fault gone —
// that a second run, a new process, brings the reader back: in functional mode with the new
// version and its own serial number, and the first run's backup byte for byte what the reader
// held before it.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <protocol/kv7.h>

#include "zelfin_fixture.h"

namespace {

using namespace e2e;

enum class Run {
    Unattended,  // GUI=no, REPORTSTATUS=yes
    Dialog,      // the configured run's dialog, started at once
    Scan,        // the configured run with windows, which ends when the scan fails
    Upload,      // the main dialog, an upload of the reader into up.bin
};

// What a row changes on the PC besides the readers' faults; undone before the second run.
enum class Pc {
    AsIs,
    HelperDisabled,   // the helper driver's service is registered but disabled
    NoDfuDriverFile,  // TARNDFU.SYS is missing beside the plug-in
};

struct Row {
    const char* name;
    const char* reader;  // `zelfin-lab attach` of the reader "r"
    std::vector<std::string> faults = {};
    Run run;
    int exitCode;
    const char* shown;  // the one message box of the run, as standard error has it; none when null
    std::vector<std::string> logged = {};
    const char* modeAfter;         // where the first run leaves the reader: functional, upgrade, or gone
    bool backedUp = false;         // the first run saved the reader's firmware
    const char* cancel = nullptr;  // script lines that cancel the dialog's run
    Pc pc = Pc::AsIs;
    const char* second = nullptr;  // `zelfin-lab attach` of a second reader "s"
    std::vector<std::string> secondFaults = {};
    int kv7Type = 0;         // the controller type of a KV7 reader
    const char* secondLogged = nullptr;  // a line the second run logs
    int timeScale = 1000;
};

constexpr const char* kSerial = "00C0FFEE";
constexpr const char* kUpdated = "Zelfin: The firmware update finished successfully.";
constexpr const char* kNotToUpdateMode =
    "Zelfin: The card reader cannot be switched to update mode. Unplug it, plug it in again and retry.";
constexpr const char* kWriteFailed = "Zelfin: Writing the firmware into the card reader failed. Try the download again.";
constexpr const char* kCancelled = "Zelfin: The operation was cancelled, or the card reader did not respond in time.";
constexpr const char* kReadFailed = "Zelfin: Reading the firmware from the card reader failed. Reconnect the reader "
                                    "and try again.";

// The cancel of the configured run's dialog, confirmed, once the plug-in's text says it is there.
#define CANCEL_AT(text) "wait-text 1038 " text "\nclose\n"

const Row kRows[] = {
    {.name = "DetachRefused", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G", .faults = {"fail:usb:21.00"},
     .run = Run::Dialog, .exitCode = 2, .shown = kNotToUpdateMode,
     .logged = {"IOCTL_TARNDFU_DETACH (retry) failed. Error: 1fh", "SwitchToDFU failed"}, .modeAfter = "functional"},
    {.name = "DetachRefusedForAnUpload", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G",
     .faults = {"fail:usb:21.00"}, .run = Run::Upload, .exitCode = 2, .shown = kNotToUpdateMode,
     .logged = {"IOCTL_TARNDFU_DETACH (retry) failed. Error: 1fh", "SwitchToDFU failed."}, .modeAfter = "functional"},
    {.name = "NoEnumerationUntilItsPortIsPowerCycled", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G",
     .faults = {"stuck:leave:detach:1"}, .run = Run::Unattended, .exitCode = 255, .shown = kUpdated,
     .logged = {"Creating a thread to powercycle the ports.", "PowerCycling Port 2 of Hub", "Download Completed Successfully"},
     .modeAfter = "functional", .backedUp = true},
    {.name = "BackOnTheMassStorageDriver", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G --driver usbstor",
     .faults = {"usbstor:leave:detach:1"}, .run = Run::Unattended, .exitCode = 255, .shown = kUpdated,
     .logged = {"Device arrived has Usbstor loaded.", "Creating a thread to force update driver.",
                "Download Completed Successfully"},
     .modeAfter = "functional", .backedUp = true},
    {.name = "Kv7BlockWrittenDespiteItsError",
     .reader = "kv7-reader --dfu-type 7 --hub usb-hub-1 --port 2 --drive G --product-type 5",
     .faults = {"bad:block+1040:written"}, .run = Run::Unattended, .exitCode = 255, .shown = kUpdated,
     .logged = {"Write Failed. Add:0x9040, Reason:0x0", "Read Add:0x9040 Count:0x0", "Download Completed Successfully"},
     .modeAfter = "functional", .backedUp = true, .kv7Type = 7},
    {.name = "Kv7BlockCuredByASectorErase",
     .reader = "kv7-reader --dfu-type 8 --hub usb-hub-1 --port 2 --drive G --driver usbstor --product-type 5",
     .faults = {"bad:block+2080:erase"}, .run = Run::Unattended, .exitCode = 255, .shown = kUpdated,
     .logged = {"Erase Add:0xa000 Count:0x0", "Download Completed Successfully"}, .modeAfter = "functional",
     .backedUp = true, .kv7Type = 8},
    {.name = "Kv7BlockThatNeverTakesItsData",
     .reader = "kv7-reader --dfu-type 10 --hub usb-hub-1 --port 2 --drive G --product-type 5",
     .faults = {"bad:block+2040:never"}, .run = Run::Dialog, .exitCode = 2, .shown = kWriteFailed,
     .logged = {"Aborting...", "Download Failed. Retry Again..."}, .modeAfter = "upgrade", .backedUp = true,
     .kv7Type = 10},
    {.name = "WriteRequestTimesOut", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G",
     .faults = {"stall:usb:21.01:1@5"}, .run = Run::Dialog, .exitCode = 2, .shown = kWriteFailed,
     .logged = {"IOCTL_TARNDFU_DNLOAD_ALL failed. Error: 79h.", "WaitForDevDriver failed d4h."}, .modeAfter = "upgrade",
     .backedUp = true},
    // The DFU driver erases the whole flash before its first block: a write that stops before the
    // serial block (4400h) leaves no serial behind, and the next run gives back the one the
    // failed run kept for the reader's place.
    {.name = "WriteRequestTimesOutBeforeTheSerialBlock", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G",
     .faults = {"stall:usb:21.01:1@2"}, .run = Run::Dialog, .exitCode = 2, .shown = kWriteFailed,
     .logged = {"IOCTL_TARNDFU_DNLOAD_ALL failed. Error: 79h."}, .modeAfter = "upgrade", .backedUp = true,
     .secondLogged = "Preserving the serial number an earlier run kept for this reader"},
    {.name = "ReadRequestTimesOutForAnUpload", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G",
     .faults = {"stall:usb:A1.02:2@3"}, .run = Run::Upload, .exitCode = 2, .shown = kReadFailed,
     .logged = {"IOCTL_TARNDFU_UPLOAD_ALL failed for bin size 64K.", "Upload to file failed."},
     .modeAfter = "functional"},
    {.name = "UnpluggedDuringTheWrite", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G",
     .faults = {"unplug:usb:21.01@6"}, .run = Run::Dialog, .exitCode = 2, .shown = kWriteFailed,
     .logged = {"IOCTL_TARNDFU_DNLOAD_ALL failed.", "IOCTL_TARNDFU_DETACH failed."}, .modeAfter = "gone",
     .backedUp = true},
    {.name = "Kv7ReplugDuringTheWrite",
     .reader = "kv7-reader --dfu-type 9 --hub usb-hub-1 --port 2 --drive G --product-type 5",
     .faults = {"replug:E500+2000"}, .run = Run::Unattended, .exitCode = 255, .shown = kUpdated,
     .logged = {"Waiting for a DFU device...", "Download Completed Successfully"}, .modeAfter = "functional",
     .backedUp = true, .kv7Type = 9},
    {.name = "ReadBackDamaged", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G",
     .faults = {"corrupt:usb:A1.02+1200:1@1"}, .run = Run::Dialog, .exitCode = 2,
     .shown = "Zelfin: Verification failed: the firmware read back differs from the image. Try the download again.",
     .logged = {"Comparison failed."}, .modeAfter = "functional", .backedUp = true},
    // The reader takes ten lab minutes to come back, 0.6 s here; on a root port, so that no power
    // cycle of a hub's ports brings it back early.
    {.name = "CancelledWaitingForUpgradeMode", .reader = "tarn-reader --port 2 --drive G",
     .faults = {"slow:leave:detach:600000:1"}, .run = Run::Dialog, .exitCode = 2, .shown = kCancelled,
     .logged = {"User Abort...", "WaitForDevDriver failed. Error: d4h."}, .modeAfter = "upgrade",
     .cancel = CANCEL_AT("Switching the card reader to update mode...")},
    // The block at 2000h takes 9 s of lab time, just under the command's time-out: at a time scale
    // of 10 the bar stands at 17 for nearly a second, ten times what the cancel needs.
    {.name = "CancelledDuringTheKv7Write",
     .reader = "kv7-reader --dfu-type 10 --port 2 --drive G --driver usbstor --product-type 5",
     .faults = {"slow:E500+2000:9000:1"}, .run = Run::Dialog, .exitCode = 2, .shown = kCancelled,
     .logged = {"Aborting...", "Download Failed. Retry Again..."}, .modeAfter = "upgrade", .backedUp = true,
     .cancel = "wait-pos 1009 17\nclose\n", .kv7Type = 10, .timeScale = 10},
    {.name = "CancelledWaitingForFunctionalMode", .reader = "tarn-reader --port 2 --drive G",
     .faults = {"slow:leave:detach:600000:1@1"}, .run = Run::Dialog, .exitCode = 2, .shown = kCancelled,
     .logged = {"User Abort...", "WaitForDevDriver failed d4h."}, .modeAfter = "functional", .backedUp = true,
     .cancel = CANCEL_AT("Switching the card reader back to normal operation...")},
    // Only a reader on the mass-storage driver needs the helper driver to be listed; one on its
    // own driver is written without it.
    {.name = "HelperDriverCannotStart", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G --driver usbstor",
     .run = Run::Scan, .exitCode = 255,
     .shown = "Zelfin: The helper driver cannot be started. Restart the computer and try again.",
     .logged = {"Error in loading helper driver.", "CreateQvxUsbstorDeviceInfoList failed."},
     .modeAfter = "functional", .pc = Pc::HelperDisabled},
    // In the dialog, whose script gives up after a minute: a reader waited for without end fails
    // the row instead of holding it.
    {.name = "HelperDriverCannotStartForAReaderThatNeedsNone", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G",
     .run = Run::Dialog, .exitCode = 0, .shown = nullptr,
     .logged = {"LoadHelperDriver Failed", "Error in obtaining device object.", "Download Completed Successfully"},
     .modeAfter = "functional", .backedUp = true, .pc = Pc::HelperDisabled},
    {.name = "DfuPackageCannotInstall", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G", .run = Run::Scan,
     .exitCode = 255,
     .shown = "Zelfin: The firmware update driver cannot be installed. Make sure TARNDFU.INF and TARNDFU.SYS are in "
              "the program folder.",
     .logged = {"InitializeIOLayer failed."}, .modeAfter = "functional", .pc = Pc::NoDfuDriverFile},
    // A reader that cannot be queried stops the scan: the reader beside it is not written either.
    {.name = "SecondReaderUnpluggedDuringTheScan", .reader = "tarn-reader --hub usb-hub-1 --port 2 --drive G",
     .run = Run::Scan, .exitCode = 255, .shown = "Zelfin: A card reader cannot be queried. Reconnect it and try again.",
     .logged = {"IOCTL_TARN_GET_DESCRIPTOR failed in getting USB Device Descriptor.", "nKPLStatus = 402"},
     .modeAfter = "functional", .second = "tarn-reader --hub usb-hub-1 --port 3 --drive H --serial 0BADCAFE",
     .secondFaults = {"unplug:usb:C1.D2"}},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class TarnFaults : public Zelfin, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        Zelfin::SetUp();
        for (const char* file : {"KPLTARN.DLL", "TARNDFU.INF", "TARNDFU.SYS"}) fs::copy_file(binPath(file), work_ / file);
        // The DFU driver's service is there, as on a PC where the package was installed.
        lab("reg " + lab_.string() + " set 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\TARNDFU' Type REG_DWORD 1");
        lab("attach " + lab_.string() + " usb-hub --port 1");
    }
    void lab(const std::string& args) const {
        const auto r = runCommand(binPath("zelfin-lab") + " " + args, true);
        ASSERT_EQ(r.exitCode, 0) << args << ": " << r.output;
    }
    nlohmann::json device(const std::string& id) const {
        const auto shown = runCommand(binPath("zelfin-lab") + " show " + lab_.string() + " --json");
        const nlohmann::json devices = nlohmann::json::parse(shown.output)["devices"];
        for (const auto& d : devices)
            if (d["id"] == id) return d;
        return nullptr;
    }
    // What a download reads and backs up: the whole flash of a Tarn controller, the programmable
    // area of a KV7 one.
    std::string firmware(const Row& row) const {
        const std::string flash = readFile(lab_ / "devices" / "r" / "flash.bin");
        if (!row.kv7Type) return flash.substr(0, 65536);
        const kv7::Layout area = kv7::layoutOf(static_cast<unsigned>(row.kv7Type));
        return flash.substr(area.base, area.size);
    }
    std::vector<fs::path> backups() const {
        std::vector<fs::path> found;
        const fs::path folder = lab_ / "drive_c" / "WINDOWS" / "TEMP" / "Zelfin";
        if (fs::exists(folder))
            for (const auto& e : fs::directory_iterator(folder)) found.push_back(e.path());
        return found;
    }
    void changePc(Pc pc, bool undo) {
        const std::string helper = "reg " + lab_.string() + " set 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\DMHLPDRV' ";
        switch (pc) {
        case Pc::AsIs: break;
        case Pc::HelperDisabled:
            if (!undo) {
                lab(helper + "Type REG_DWORD 1");
                lab(helper + "ImagePath REG_EXPAND_SZ 'System32\\Drivers\\DMHLP.SYS'");
            }
            lab(helper + "Start REG_DWORD " + (undo ? "3" : "4"));
            break;
        case Pc::NoDfuDriverFile:
            if (undo) fs::copy_file(binPath("TARNDFU.SYS"), work_ / "TARNDFU.SYS");
            else fs::remove(work_ / "TARNDFU.SYS");
            break;
        }
    }
    testsupport::ProcessResult firstRun(const Row& row) const {
        const std::string upload = "Z:" + (work_ / "up.bin").string();
        std::string script;
        switch (row.run) {
        case Run::Unattended: writeConfig("--option GUI=no --option REPORTSTATUS=yes --download fw.bin"); return zelfin();
        case Run::Scan: writeConfig("--download fw.bin"); return zelfin();
        case Run::Dialog:
            writeConfig("--download fw.bin");
            script = std::string("click 1057\n") + (row.cancel ? row.cancel : "") + "wait-text 1033 Close\nclick 1033\n";
            break;
        case Run::Upload:
            script = "wait-enabled 1001\nclick 1001\nfile " + upload +
                     "\nclick 1003\nwait-enabled 1010\nselect 1006 0\nclick 1010\nwait-text 2 Close\nclose\n";
            break;
        }
        std::ofstream(dir_ / "script.txt") << script;
        return zelfin("", "ZELFIN_UI_ANSWERS=yes ZELFIN_UI_SCRIPT_TIMEOUT=60 ZELFIN_TIME_SCALE=" +
                              std::to_string(row.timeScale) + " ZELFIN_UI_SCRIPT=" + (dir_ / "script.txt").string());
    }
};

TEST_P(TarnFaults, TheNextRunRecoversTheReader) {
    const Row& row = GetParam();
    lab("attach " + lab_.string() + " " + row.reader + " --id r --serial " + kSerial);
    if (row.second) lab("attach " + lab_.string() + " " + row.second + " --id s");
    const std::string image = row.kv7Type ? "--type " + std::to_string(row.kv7Type) + " --product-type 5 --version 3.01"
                                          : std::string("--type 0 --version 2.00");
    const std::string version = row.kv7Type ? "03.01" : "02.00";
    const auto built = runCommand(binPath("zelfin-image") + " build " + (work_ / "fw.bin").string() + " --family tarn " + image, true);
    ASSERT_EQ(built.exitCode, 0) << built.output;
    const std::string before = firmware(row);
    for (const std::string& fault : row.faults) lab("fault " + lab_.string() + " r " + fault);
    for (const std::string& fault : row.secondFaults) lab("fault " + lab_.string() + " s " + fault);
    changePc(row.pc, false);

    const auto first = firstRun(row);
    const std::string text = log();
    EXPECT_EQ(first.exitCode, row.exitCode) << first.output << text;
    if (row.shown) {
        EXPECT_NE(first.output.find(std::string(row.shown) + "\n"), std::string::npos) << first.output;
    }
    // A cancel asks first; then the run's one message box.
    EXPECT_EQ(occurrences(first.output, "Zelfin: "), (row.cancel ? 1u : 0u) + (row.shown ? 1u : 0u)) << first.output;
    for (const std::string& line : row.logged) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    const nlohmann::json after = device("r");
    if (std::string(row.modeAfter) == "gone") {
        EXPECT_FALSE(after["plugged"].get<bool>()) << after;
    } else {
        EXPECT_EQ(after["mode"], row.modeAfter) << after;
    }
    if (row.run == Run::Upload) {
        EXPECT_FALSE(fs::exists(work_ / "up.bin")) << "a failed upload leaves no file";
        EXPECT_TRUE(firmware(row) == before) << "an upload leaves the firmware as it was";
    }
    const std::vector<fs::path> saved = backups();
    ASSERT_EQ(saved.size(), row.backedUp ? 1u : 0u);

    // The fault gone, a new process.
    for (const char* id : {"r", "s"})
        if (id[0] == 'r' || row.second) {
            lab("fault " + lab_.string() + " " + id + " clear");
        }
    changePc(row.pc, true);
    fs::remove(labLog());
    writeConfig("--option GUI=no --option REPORTSTATUS=yes --download fw.bin");
    const auto second = zelfin();
    EXPECT_EQ(second.exitCode, 255);
    EXPECT_NE(second.output.find(std::string(kUpdated) + "\n"), std::string::npos) << second.output << log();
    EXPECT_EQ(occurrences(log(), "Download Completed Successfully"), row.second ? 2u : 1u) << log();
    const nlohmann::json recovered = device("r");
    EXPECT_EQ(recovered["mode"], "functional") << recovered;
    EXPECT_EQ(recovered["firmware"]["version"], version) << recovered;
    EXPECT_EQ(recovered["firmware"]["serial"], kSerial) << recovered;
    if (row.secondLogged) {
        EXPECT_NE(log().find(row.secondLogged), std::string::npos) << log();
    }
    if (row.second) {
        EXPECT_EQ(device("s")["firmware"]["serial"], "0BADCAFE");
    }
    if (row.backedUp) {
        EXPECT_TRUE(readFile(saved[0]) == before) << "the first run's backup is the firmware before it";
    }
}

INSTANTIATE_TEST_SUITE_P(, TarnFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
