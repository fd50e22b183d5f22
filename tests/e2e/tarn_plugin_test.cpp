// The Tarn plug-in beside the SCSI plug-in, as an installation lays them out: the host binds both,
// a configured run scans with both (the Tarn scan opening with its I/O layer: the helper driver's
// image, the DFU package), the SCSI readers are still updated, and the helper driver's image is
// gone again when the host has ended. On a PC with Tarn readers the device information lists
// them, and a configured run picks a reader by its device path or by the product type a reader
// in upgrade mode keeps.
#include <algorithm>
#include <initializer_list>
#include <map>

#include <nlohmann/json.hpp>
#include <protocol/kv7.h>

#include "zelfin_fixture.h"

namespace {

using namespace e2e;

class TarnBeside : public Zelfin {
protected:
    std::string scenario() const override { return "default"; }
    void SetUp() override {
        Zelfin::SetUp();
        for (const char* file : {"KPLMORA.DLL", "KPLTARN.DLL", "TARNDFU.INF", "TARNDFU.SYS"})
            fs::copy_file(binPath(file), work_ / file);
        const auto r = runCommand(binPath("zelfin-image") + " build " + (work_ / "fw.bin").string() +
                                  " --family scsi --type 0 --version 2.10 --feature 1");
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
};

TEST_F(TarnBeside, BothPluginsAreBoundAndScanAndTheHelperImageIsGoneAfterwards) {
    writeConfig("--option GUI=no --download fw.bin");
    const auto r = zelfin();
    EXPECT_EQ(r.exitCode, 255) << r.output;
    const std::string text = log();
    EXPECT_NE(text.find("SCSI Card Reader Firmware Plug-in"), std::string::npos) << text;
    EXPECT_NE(text.find("Tarn USB Card Reader Firmware Plug-in"), std::string::npos) << text;
    EXPECT_NE(text.find("Initializing IO Layer..."), std::string::npos) << text;
    EXPECT_NE(text.find("OS Type = 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("InitializeIOLayer failed."), std::string::npos) << text;
    EXPECT_EQ(occurrences(text, "Download Completed Successfully"), 2u) << "both SCSI readers are still updated";
    bool package = false, helper = false;
    for (const auto& f : fs::recursive_directory_iterator(lab_ / "drive_c" / "WINDOWS")) {
        package = package || f.path().filename() == "TARNDFU.SYS";
        helper = helper || f.path().filename() == "DMHLP.SYS";
    }
    EXPECT_TRUE(package) << "the package's driver stays installed";
    EXPECT_FALSE(helper) << "the helper driver's image goes with the plug-in";
}

// A PC with the Tarn plug-in beside zelfin and the DFU driver's service already there (as on a PC
// that had the package installed, so that readers in upgrade mode find their driver), and the
// devices `zelfin-lab attach` is given.
class TarnPc : public Zelfin {
protected:
    void attachAll(std::initializer_list<const char*> attachments) {
        for (const char* file : {"KPLTARN.DLL", "TARNDFU.INF", "TARNDFU.SYS"}) fs::copy_file(binPath(file), work_ / file);
        ASSERT_EQ(runCommand(binPath("zelfin-lab") + " reg " + lab_.string() +
                             " set 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\TARNDFU' Type REG_DWORD 1")
                      .exitCode,
                  0);
        for (const char* attach : attachments) {
            const auto r = runCommand(binPath("zelfin-lab") + " attach " + lab_.string() + " " + attach, true);
            ASSERT_EQ(r.exitCode, 0) << attach << ": " << r.output;
        }
    }
    void image(const std::string& name, const std::string& arguments) const {
        const auto r = runCommand(binPath("zelfin-image") + " build " + (work_ / name).string() + " --family tarn " + arguments, true);
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    testsupport::ProcessResult play(const std::string& args, const std::string& script) const {
        std::ofstream(dir_ / "script.txt") << script;
        return zelfin(args, "ZELFIN_UI_SCRIPT_TIMEOUT=20 ZELFIN_UI_SCRIPT=" + (dir_ / "script.txt").string());
    }
};

// Tarn readers on their own driver (G:) and on the mass-storage driver (H:) behind an external
// hub, and two KV7 readers in upgrade mode that keep product types 23 and 24.
class TarnReaders : public TarnPc {
protected:
    void SetUp() override {
        Zelfin::SetUp();
        attachAll({
            "usb-hub --port 1",
            "tarn-reader --hub usb-hub-1 --port 2 --drive G --serial 12345678",
            "tarn-reader --hub usb-hub-1 --port 3 --driver usbstor --drive H",
            "kv7-reader --port 2 --mode upgrade --dfu-type 7 --eeprom-type 23 --drive none",
            "kv7-reader --hub usb-hub-1 --port 4 --mode upgrade --dfu-type 7 --eeprom-type 24 --drive none",
        });
    }
};

TEST_F(TarnReaders, DeviceInformationShowsWhatEachReaderReports) {
    const auto r = play("/di",
                        "expect-text 1013 G: Card Reader\n"
                        "expect-item 1006 1 1 Card Reader\n"
                        "expect-item 1006 2 1 04CC\n"
                        "expect-item 1006 5 1 12345678\n"
                        "select 1013 1\n"
                        "expect-text 1013 H: Card Reader\n"
                        "expect-item 1006 0 1 Quorvex\n"
                        "select 1013 2\n"
                        "expect-text 1013 KV7X DFU Device [Hub:1] [Port:2]\n"
                        "expect-item 1006 1 1 Not Known\n"
                        "click 1\n");
    EXPECT_EQ(r.exitCode, 0) << r.output << log();
    EXPECT_NE(log().find("Serial No: 12345678"), std::string::npos) << log();
}

// The two narrowing variants of a configured run, against the same readers: the device path (the
// own-driver reader's carries its serial number), and the product type in a KV7 reader's memory.
TEST_F(TarnReaders, AConfiguredRunPicksTheReaderByItsPathOrByTheTypeInItsMemory) {
    image("tarn.bin", "--type 0 --product-type 1");
    image("kv7.bin", "--type 7 --product-type 24");
    // The list: G: (0), the KV7 readers keeping 24 (1) and 23 (2), H: (3).
    struct Case {
        const char* config;
        const char* selected;
        const char* passedOver;
    };
    const Case cases[] = {
        {"--option MATCHBYSYMLINK=yes --symlink 12345678 --download tarn.bin", "Selected device is device 0",
         "Selected device is device 3"},
        {"--option MATCHDFUDEVBYPRODTYPE=yes --download kv7.bin", "Selected device is device 1",
         "Selected device is device 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        writeConfig(std::string("--option GUI=no ") + c.config);
        fs::remove(labLog());
        zelfin();
        const std::string text = log();
        EXPECT_NE(text.find(c.selected), std::string::npos) << text;
        EXPECT_NE(text.find("Finding match for the device..."), std::string::npos) << text;
        EXPECT_EQ(text.find(c.passedOver), std::string::npos) << text;
    }
}

// An unattended run writes the image into both Tarn readers in functional mode: each keeps its
// serial number, its old firmware is in the backups, and it comes back running the new version.
TEST_F(TarnReaders, AConfiguredRunUpdatesTheReadersAndKeepsTheirSerials) {
    image("tarn.bin", "--type 0 --version 2.00");
    const std::string oldG = readFile(lab_ / "devices" / "tarn-reader-1" / "flash.bin");
    const std::string oldH = readFile(lab_ / "devices" / "tarn-reader-2" / "flash.bin");
    writeConfig("--option GUI=no --option BACKUP=yes --download tarn.bin");
    const auto r = zelfin();
    EXPECT_EQ(r.exitCode, 255) << r.output;
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "Download Completed Successfully"), 2u) << text;
    const auto shown = runCommand(binPath("zelfin-lab") + " show " + lab_.string() + " --json", true);
    const auto devices = nlohmann::json::parse(shown.output)["devices"];
    for (const auto& d : devices) {
        if (d["kind"] != "tarn-reader") continue;
        SCOPED_TRACE(d["id"].get<std::string>());
        EXPECT_EQ(d["mode"], "functional");
        EXPECT_EQ(d["firmware"]["version"], "02.00");
        if (d["id"] == "tarn-reader-1") {
            EXPECT_EQ(d["firmware"]["serial"], "12345678");
        }
    }
    std::vector<std::string> backups;
    for (const auto& e : fs::directory_iterator(lab_ / "drive_c" / "WINDOWS" / "TEMP" / "Zelfin"))
        backups.push_back(readFile(e.path()));
    std::vector<std::string> old = {oldG.substr(0, 65536), oldH.substr(0, 65536)};
    std::sort(backups.begin(), backups.end());
    std::sort(old.begin(), old.end());
    EXPECT_TRUE(backups == old) << "the backups are the old flashes";
}

// The operator picks a reader in the main dialog and writes the image into it.
TEST_F(TarnReaders, TheMainDialogWritesIntoTheChosenReader) {
    image("tarn.bin", "--type 0 --version 2.00");
    const std::string path = "Z:" + (work_ / "tarn.bin").string();
    const auto r = play("/iv",
                        "wait-enabled 1003\n"
                        "file " + path + "\n"
                        "click 1003\n"
                        "wait-enabled 1010\n"
                        "select 1006 0\n"
                        "click 1010\n"
                        "wait-text 2 Close\n"
                        "expect-text 1035 Download completed successfully.\n"
                        "close\n");
    EXPECT_EQ(r.exitCode, 0) << r.output << log();
    EXPECT_NE(log().find("Download Completed Successfully"), std::string::npos) << log();
}

// Every form of serial number through a whole unattended run: a string carried into a string
// image (a reader behind the composite-device driver), a number changing the image's form, and a
// blank reader getting a random serial of its own form.
using TarnSerialForms = TarnPc;

TEST_F(TarnSerialForms, EachReaderComesOutWithItsOwnSerial) {
    attachAll({
        "usb-hub --port 1",
        "tarn-reader --hub usb-hub-1 --port 1 --driver composite --drive K --serial-string QX0042AB17C9",
        "tarn-reader --hub usb-hub-1 --port 2 --drive G --serial 12345678",
        "tarn-reader --hub usb-hub-1 --port 3 --drive L --serial-string 000000000000",
    });
    const auto built = runCommand(binPath("zelfin-image") + " build " + (work_ / "tarn.bin").string() +
                                      " --family tarn --type 0 --version 2.00 --serial string:000000000000",
                                  true);
    ASSERT_EQ(built.exitCode, 0) << built.output;
    writeConfig("--option GUI=no --download tarn.bin");
    const auto r = zelfin();
    EXPECT_EQ(r.exitCode, 255) << r.output;
    EXPECT_EQ(occurrences(log(), "Download Completed Successfully"), 3u) << log();
    const auto shown = runCommand(binPath("zelfin-lab") + " show " + lab_.string() + " --json", true);
    std::map<std::string, std::string> serials;
    const nlohmann::json devices = nlohmann::json::parse(shown.output)["devices"];
    for (const auto& d : devices) {
        if (d["kind"] != "tarn-reader") continue;
        EXPECT_EQ(d["firmware"]["version"], "02.00") << d["id"];
        EXPECT_EQ(d["mode"], "functional") << d["id"];
        serials[d["id"].get<std::string>()] = d["firmware"]["serial"].get<std::string>();
    }
    EXPECT_EQ(serials["tarn-reader-1"], "QX0042AB17C9");
    EXPECT_EQ(serials["tarn-reader-2"], "12345678");
    const std::string random = serials["tarn-reader-3"];
    EXPECT_EQ(random.size(), 12u) << random;
    EXPECT_EQ(random.substr(0, 4), "0000") << random;
    EXPECT_NE(random, "000000000000") << "a random serial for the blank one";
}

// KV7 readers of both control paths through a whole unattended run with backups, each with what
// goes wrong during a write: a block stored despite its error and the reader vanishing at a block
// (type 7), a block cured by a sector erase (8), a controller held by a transaction error until
// its port is reset (9), and a block that never takes its data (10: a failed write, the reader
// left in upgrade mode and written by the next run, which finds the reader's serial in what the
// first run wrote). Each ends with the image in its area and its serial kept, the image's product
// type in its memory, and the old area in the backup.
using TarnKv7 = TarnPc;

TEST_F(TarnKv7, AnUnattendedRunWritesEveryControllerTypeThroughWhatGoesWrong) {
    struct Reader {
        int type;
        const char* attach;
        const char* fault;
    };
    const Reader readers[] = {
        {7, "--dfu-type 7 --port 1 --drive G --serial 00AB0007", "bad:block+1040:written"},
        {8, "--dfu-type 8 --port 2 --drive H --driver usbstor --serial 00AB0008", "bad:block+2080:erase"},
        {9, "--dfu-type 9 --port 3 --drive K --serial 00AB0009", "usbstatus:bulk:out:C0000011:1@40"},
        {10, "--dfu-type 10 --port 4 --drive L --driver usbstor --serial 00AB0010", "bad:block+2040:never"},
    };
    std::vector<std::string> attachments;
    for (const Reader& r : readers) attachments.push_back(std::string("kv7-reader --product-type 5 --eeprom-type 9 ") + r.attach);
    attachAll({attachments[0].c_str(), attachments[1].c_str(), attachments[2].c_str(), attachments[3].c_str()});
    const auto lab = [&](const std::string& args) {
        const auto r = runCommand(binPath("zelfin-lab") + " " + args, true);
        EXPECT_EQ(r.exitCode, 0) << args << ": " << r.output;
    };
    std::string config = "--option GUI=no --option BACKUP=yes";
    std::map<int, std::string> old;
    for (const Reader& r : readers) {
        const std::string id = "kv7-reader-" + std::to_string(&r - readers + 1);
        lab("fault " + lab_.string() + " " + id + " " + r.fault);
        if (r.type == 7) lab("fault " + lab_.string() + " " + id + " replug:usb:41.05+2000");
        const std::string name = "kv7-" + std::to_string(r.type) + ".bin";
        const auto built = runCommand(binPath("zelfin-image") + " build " + (work_ / name).string() +
                                          " --family tarn --type " + std::to_string(r.type) +
                                          " --product-type 5 --version 3.01",
                                      true);
        ASSERT_EQ(built.exitCode, 0) << built.output;
        config += " --download " + name;
        const kv7::Layout area = kv7::layoutOf(static_cast<unsigned>(r.type));
        old[r.type] = readFile(lab_ / "devices" / id / "flash.bin").substr(area.base, area.size);
    }
    writeConfig(config);
    EXPECT_EQ(zelfin().exitCode, 255);
    std::string text = log();
    EXPECT_EQ(occurrences(text, "Download Completed Successfully"), 3u) << text;
    for (const char* line : {"Read Add:0x9040 Count:0x0", "Waiting for a DFU device...", "Erase Add:0xa000 Count:0x0",
                             "USB Reset Successful", "Aborting...", "Download Failed. Retry Again..."})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    // The reader that failed waits in its boot ROM; the next run writes it.
    lab("fault " + lab_.string() + " kv7-reader-4 clear");
    writeConfig("--option GUI=no --download kv7-10.bin");
    fs::remove(labLog());
    EXPECT_EQ(zelfin().exitCode, 255);
    EXPECT_EQ(occurrences(log(), "Download Completed Successfully"), 1u) << log();

    std::vector<std::string> backups;
    for (const auto& e : fs::directory_iterator(lab_ / "drive_c" / "WINDOWS" / "TEMP" / "Zelfin"))
        backups.push_back(readFile(e.path()));
    for (const Reader& r : readers) {
        const std::string id = "kv7-reader-" + std::to_string(&r - readers + 1);
        SCOPED_TRACE(id);
        const kv7::Layout area = kv7::layoutOf(static_cast<unsigned>(r.type));
        const std::string flash = readFile(lab_ / "devices" / id / "flash.bin");
        const std::string image = readFile(work_ / ("kv7-" + std::to_string(r.type) + ".bin"));
        ASSERT_GE(flash.size(), area.base + area.size);
        // The area holds the image but for its serial, which is the reader's.
        size_t differences = 0;
        for (size_t i = 0; i < image.size(); ++i) differences += flash[area.base + i] != image[i];
        EXPECT_LE(differences, 8u);
        const std::string eeprom = readFile(lab_ / "devices" / id / "eeprom.bin");
        ASSERT_GE(eeprom.size(), 34u);
        // The memory is given the image's product type; an image for type 7 names none, and the
        // memory keeps what it had.
        const uint8_t type = r.type == 7 ? 9 : 5;
        EXPECT_EQ(static_cast<uint8_t>(eeprom[33]), type);
        EXPECT_EQ(static_cast<uint8_t>(eeprom[32]), static_cast<uint8_t>(~type));
        EXPECT_NE(std::find(backups.begin(), backups.end(), old[r.type]), backups.end()) << "its old area is backed up";
    }
    const auto shown = runCommand(binPath("zelfin-lab") + " show " + lab_.string() + " --json", true);
    const nlohmann::json devices = nlohmann::json::parse(shown.output)["devices"];
    ASSERT_EQ(devices.size(), 4u);
    for (const auto& d : devices) {
        SCOPED_TRACE(d["id"].get<std::string>());
        EXPECT_EQ(d["mode"], "functional");
        EXPECT_EQ(d["firmware"]["version"], "03.01");
        const int type = d["firmware"]["dfuType"];
        EXPECT_EQ(d["firmware"]["serial"], "00AB00" + std::string(type < 10 ? "0" : "") + std::to_string(type));
    }
}

// The operator cancels the run while a KV7 reader is being written: the write ends at once, the
// reader is not waited for but left in its boot ROM, and the next run writes it with its serial.
TEST_F(TarnKv7, CancellingDuringTheWriteLeavesTheReaderForTheNextRun) {
    attachAll({"kv7-reader --dfu-type 9 --port 1 --drive G --serial 00AB0109 --product-type 5"});
    // The block at 2000h (after the serial block) takes 9 s of lab time, just under the command's
    // time-out, which at a time scale of 10 leaves the script nearly a second to cancel: ten times
    // what it needs.
    ASSERT_EQ(runCommand(binPath("zelfin-lab") + " fault " + lab_.string() + " kv7-reader-1 slow:E500+2000:9000:1", true)
                  .exitCode,
              0);
    const auto built = runCommand(binPath("zelfin-image") + " build " + (work_ / "kv7.bin").string() +
                                      " --family tarn --type 9 --product-type 5 --version 3.01",
                                  true);
    ASSERT_EQ(built.exitCode, 0) << built.output;
    writeConfig("--download kv7.bin");
    // The reader's bar stands at 17 from the eleventh step of the write (6 before it) until after the
    // slow block: the operator cancels there.
    std::ofstream(dir_ / "script.txt") << "click 1057\nwait-pos 1009 17\nclose\nwait-text 1033 Close\nclick 1033\nwait-closed\n";
    const auto r =
        zelfin("", "ZELFIN_TIME_SCALE=10 ZELFIN_UI_ANSWERS=yes,ok ZELFIN_UI_SCRIPT=" + (dir_ / "script.txt").string());
    EXPECT_EQ(r.exitCode, 2) << r.output;
    const std::string text = log();
    EXPECT_NE(text.find("Aborting..."), std::string::npos) << text;
    EXPECT_NE(text.find("Download Failed. Retry Again..."), std::string::npos) << text;
    EXPECT_EQ(text.find("Waiting for a DFU device..."), std::string::npos) << text;
    auto reader = [&] {
        const auto shown = runCommand(binPath("zelfin-lab") + " show " + lab_.string() + " --json", true);
        return nlohmann::json::parse(shown.output)["devices"][0];
    };
    EXPECT_EQ(reader()["mode"], "upgrade");

    writeConfig("--option GUI=no --download kv7.bin");
    EXPECT_EQ(zelfin().exitCode, 255);
    EXPECT_EQ(reader()["mode"], "functional");
    EXPECT_EQ(reader()["firmware"]["version"], "03.01");
    EXPECT_EQ(reader()["firmware"]["serial"], "00AB0109");
}

// The Tarn reader of product type 16 (its controller takes type-1 images, and the external
// firmware is matched as one) with its external firmware in its Quoll unit (Q:), beside
// a Quoll unit of no reader on the SCSI adapter (P:), which comes first in the SCSI device list.
class TarnQuoll : public TarnPc {
protected:
    void SetUp() override {
        Zelfin::SetUp();
        attachAll({"quoll-unit --drive P", "quoll-reader --port 3 --drive Q --dfu-type 2"});
    }
    std::string dump(const std::string& memory) const {
        const fs::path out = dir_ / (memory + ".dump");
        const auto r = runCommand(binPath("zelfin-lab") + " dump " + lab_.string() + " quoll-reader-1 " + memory + " " +
                                  out.string(), true);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return readFile(out);
    }
};

// An upload from the main dialog gives the reader's firmware and, beside it, the external
// firmware of its own unit, each as the reader holds it.
TEST_F(TarnQuoll, AnUploadGivesBothFirmwaresOfTheReader) {
    const auto r = play("",
                        "wait-enabled 1001\n"
                        "click 1001\n"
                        "file Z:" + (work_ / "quoll.bin").string() + "\n"
                        "click 1003\n"
                        "wait-enabled 1010\n"
                        "select 1006 0\n"
                        "click 1010\n"
                        "wait-text 2 Close\n"
                        "expect-text 1035 Upload completed successfully.\n"
                        "close\n");
    EXPECT_EQ(r.exitCode, 0) << r.output << log();
    const std::string firmware = readFile(work_ / "quoll.bin"), external = readFile(work_ / "quoll_EXT.bin");
    // Its controller (dfuType 2) gives the 32 KB its firmware takes of the flash.
    EXPECT_EQ(firmware.size(), 32768u);
    EXPECT_TRUE(firmware == dump("flash").substr(0, firmware.size())) << "the reader's firmware";
    EXPECT_EQ(external.size(), 65536u);
    EXPECT_TRUE(external == dump("external")) << "its unit's external firmware";
    EXPECT_FALSE(external == readFile(lab_ / "devices" / "quoll-unit-1" / "external.bin")) << "not the lone unit's";
}

// The device information of the chosen reader shows what a download would bring beside what the
// reader reports: the controller image's values, and for an external-firmware image the version
// the reader's unit holds against the image's.
TEST_F(TarnQuoll, TheDeviceInformationShowsTheImagesValuesBesideTheReaders) {
    image("tarn.bin", "--type 1 --product-type 16 --version 2.00");
    image("ext.bin", "--type 2 --version 2.05");
    const std::string prefix = "Z:" + work_.string() + "/";
    const auto r = play("/iv",
                        "wait-enabled 1003\n"
                        "file " + prefix + "tarn.bin\n"
                        "click 1003\n"
                        "wait-enabled 1010\n"
                        "select 1006 0\n"
                        "click 1012\n"
                        "expect-item 1006 4 0 Firmware version\n"
                        "expect-item 1006 4 2 02.00\n"
                        "expect-item 1006 3 1 2300\n"
                        "expect-item 1006 3 2 2000\n"
                        "click 1\n"
                        "file " + prefix + "ext.bin\n"
                        "click 1003\n"
                        "wait-enabled 1010\n"
                        "select 1006 0\n"
                        "click 1012\n"
                        "expect-item 1006 0 0 Firmware version\n"
                        "expect-item 1006 0 1 01.00\n"
                        "expect-item 1006 0 2 02.05\n"
                        "click 1\n"
                        "close\n");
    EXPECT_EQ(r.exitCode, 1) << r.output << log();
    EXPECT_NE(log().find("New Firmware Parameters:"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(work_ / "QuollExtFwBin.bin"));
}

}  // namespace
