// The external firmware of the Tarn reader of product type 16, held by its Quoll unit: through
// KPLTARN.DLL an upload gives it into the "_EXT" file beside the reader's own firmware, and a
// type-2 image is written into the unit, each byte for byte and only ever the unit on the chosen
// reader's drive, with every progress step of a double upload halved and the whole still 100.
// Failed commands leave the unit's firmware as it was, and a failed upload leaves no file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <image/builder.h>
#include <image/signatures.h>
#include <protocol/reader_commands.h>

#include "image_files.h"
#include "plugin_lab.h"
#include "quoll.h"

namespace {

using tarntest::Bytes;
using tarntest::readFile;
namespace fs = std::filesystem;

std::vector<int32_t>& reported() {
    static std::vector<int32_t> steps;
    return steps;
}
void recordStep(int32_t step, const char*) { reported().push_back(step); }

// Two Quoll readers, Q: on a root port and R: behind the hub, and a Quoll unit of no reader on
// the SCSI adapter as P:, first in the device list, where a search for "the first unit" ends.
class QuollReaders : public tarntest::TarnPlugin {
protected:
    void SetUp() override {
        TarnPlugin::SetUp();
        lab::Lab& lab = lab::Lab::current();
        lab.attachDevice({{"kind", "quoll-unit"}, {"id", "lone"}, {"drive", "P"}});
        lab.attachDevice({{"kind", "quoll-reader"}, {"id", "q1"}, {"port", 2}, {"drive", "Q"}});
        lab.attachDevice({{"kind", "quoll-reader"}, {"id", "q2"}, {"hub", "hub-1"}, {"port", 4}, {"drive", "R"}});
        settle();
        ASSERT_EQ(scan(), KPL_OK) << testsupport::allLogged();
        reported().clear();
    }
    // A type-2 image: 64 KB ending in "DM3VALID", its version at offset 16.
    std::string external(const std::string& name, uint8_t major, uint8_t minor) {
        image::ImageSpec spec = image::DefaultImageSpec(image::BinFamily::Tarn, image::kTarnTypeExternal);
        spec.versionMajor = major;
        spec.versionMinor = minor;
        return tarntest::writeImageFile(spec, dir_ / name);
    }
    static Bytes externalOf(const std::string& id) { return memoryOf(id, "external"); }
    static Bytes firstBytes(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
};

// Each reader's own unit, never the one ahead of it in the list: the upload gives the unit's 64 KB
// beside the controller's, the download writes the image there (after a backup of what it held)
// and leaves the reader in functional mode, the other units untouched.
TEST_F(QuollReaders, EachReaderReadsAndWritesItsOwnUnitByteForByte) {
    struct Case {
        const char* name;
        const char* id;
        const char* other;
    };
    const std::string image = external("ext-2.05.bin", 2, 5);
    for (const Case& c : {Case{"Q:", "q1", "q2"}, Case{"R:", "q2", "q1"}}) {
        SCOPED_TRACE(c.id);
        const Bytes lone = externalOf("lone"), other = externalOf(c.other), old = externalOf(c.id);
        ASSERT_NE(old, lone);
        const fs::path target = dir_ / (std::string(c.id) + ".bin");
        ASSERT_EQ(upload(c.name, target), KPL_OK) << testsupport::allLogged();
        EXPECT_EQ(readFile(dir_ / (std::string(c.id) + "_EXT.bin")), old);
        EXPECT_EQ(readFile(target), firstBytes(flashOf(c.id), readercmd::kQuollFirmwareSize));

        const Bytes flash = flashOf(c.id);
        const std::string backup = (dir_ / (std::string(c.id) + ".bak")).string();
        testsupport::logged().clear();
        ASSERT_EQ(download(c.name, image, backup), KPL_OK) << testsupport::allLogged();
        EXPECT_EQ(readFile(backup), old);
        EXPECT_EQ(externalOf(c.id), readFile(image));
        EXPECT_EQ(flashOf(c.id), flash) << "the controller's firmware is not touched";
        EXPECT_FALSE(testsupport::loggedMessage("Switching to DFU Mode..."));
        EXPECT_TRUE(testsupport::loggedMessage("Download Completed Successfully"));
        EXPECT_EQ(externalOf("lone"), lone);
        EXPECT_EQ(externalOf(c.other), other);
    }
    settle();
    ASSERT_EQ(scan(), KPL_OK);
    EXPECT_GE(indexOf("Q:"), 0) << "still in functional mode";
    EXPECT_GE(indexOf("R:"), 0);
}

// The unit of a reader is the Quoll unit on its drive, and only when it is the only one there.
TEST(QuollUnitSearch, OnlyTheOneQuollUnitOnTheReadersDriveIsTaken) {
    struct Unit {
        char drive;
        const char* inquiry;
    };
    constexpr const char* kQuoll = "Tarn    SD-MS-SM Unit   1.00";
    struct Case {
        const char* what;
        uint8_t readerDrive;
        std::vector<Unit> units;
        int taken;  // index into units, -1 for 220
    };
    const Case cases[] = {
        {"its own among others", 'Q', {{'P', kQuoll}, {'Q', "LAB     Flash Disk      1.00"}, {'Q', kQuoll}}, 2},
        {"none on its drive", 'R', {{'P', kQuoll}, {'Q', kQuoll}}, -1},
        {"two on its drive", 'Q', {{'Q', kQuoll}, {'Q', kQuoll}}, -1},
        {"a reader without a drive", 0, {{0, kQuoll}}, -1},
        {"the Plex monitor", 255, {{static_cast<char>(255), kQuoll}}, -1},
        {"a vendor with three blanks", 'Q', {{'Q', "Tarn   SD-MS-SM Unit    1.00"}}, -1},
        {"a product in other case", 'Q', {{'Q', "Tarn    sd-ms-sm Unit   1.00"}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ScsiDevice> chain(c.units.size());
        for (size_t i = 0; i < chain.size(); ++i) {
            chain[i].drive = c.units[i].drive;
            std::snprintf(chain[i].inquiry, sizeof chain[i].inquiry, "%s", c.units[i].inquiry);
            chain[i].next = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
        }
        ScsiDevice* unit = nullptr;
        EXPECT_EQ(tarn::FindQuollUnit(chain.data(), c.readerDrive, &unit), c.taken < 0 ? KPL_E_EXTERNAL_DEVICE : KPL_OK);
        EXPECT_EQ(unit, c.taken < 0 ? nullptr : &chain[static_cast<size_t>(c.taken)]);
    }
}

// A reader whose storage unit is not the Quoll unit (a near miss of its inquiry) has no external
// firmware to give: 220. The file is made before the search, so the unit's own upload leaves it
// empty; the session's upload leaves nothing.
TEST_F(QuollReaders, AReaderWithoutAQuollUnitGets220) {
    lab::Lab::current().attachDevice({{"kind", "quoll-reader"}, {"id", "near"}, {"hub", "hub-1"}, {"port", 1},
                                      {"drive", "S"}, {"inquiry", "Tarn   SD-MS-SM Unit    1.00"}});
    settle();
    ASSERT_EQ(scan(), KPL_OK);
    ASSERT_EQ(upload("S:", dir_ / "near.bin"), KPL_E_EXTERNAL_DEVICE) << testsupport::allLogged();
    EXPECT_TRUE(testsupport::loggedMessage("No Quoll device found."));
    EXPECT_TRUE(testsupport::loggedMessage("Error in uploading firmware"));
    EXPECT_FALSE(fs::exists(dir_ / "near.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "near_EXT.bin"));

    tarn::setLogger(testsupport::captureLog);
    tarn::Steps quiet(nullptr, false);
    const fs::path file = dir_ / "unit.bin";
    EXPECT_EQ(tarn::UploadQuollExtFw(file.c_str(), 'S', quiet), KPL_E_EXTERNAL_DEVICE);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    tarn::setLogger(nullptr);
}

// A command the unit fails is reported at once, the unit's firmware stays as it was, and the next
// operation finds the unit free again (it was closed and its list released). An upload that
// fails leaves neither of its files, even one that was written whole.
TEST_F(QuollReaders, FailedCommandsLeaveTheFirmwareAndNoFileBehind) {
    const std::string image = external("ext-3.00.bin", 3, 0);
    const Bytes old = externalOf("q1");
    struct Case {
        const char* what;
        const char* fault;
        bool isUpload;
        int32_t status;
        const char* logged;
    };
    const Case cases[] = {
        {"the read of an upload", "fail:FC00A0:1", true, KPL_E_FIRMWARE_READ, "Upload of Quoll Ext firmware failed."},
        {"the backup of a download", "fail:FC00A0:1", false, KPL_E_FIRMWARE_READ, "UploadQuollExtFw failed"},
        {"the write of a download", "fail:FC0091:1", false, KPL_E_FIRMWARE_WRITE, "Download of Quoll Ext firmware failed."},
        {"the controller's read after it", "fail:usb:A1.02", true, KPL_E_FIRMWARE_READ, "Upload to file failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lab::Lab::current().applyFault("q1", c.fault);
        testsupport::logged().clear();
        const fs::path file = dir_ / "q1.bin";
        const int32_t status = c.isUpload ? upload("Q:", file) : download("Q:", image, (dir_ / "q1.bak").string());
        EXPECT_EQ(status, c.status) << testsupport::allLogged();
        EXPECT_TRUE(testsupport::loggedMessage(c.logged)) << testsupport::allLogged();
        EXPECT_EQ(externalOf("q1"), old);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(dir_ / "q1_EXT.bin"));
        lab::Lab::current().applyFault("q1", "clear");
        settle();
        ASSERT_EQ(scan(), KPL_OK);
    }
    EXPECT_EQ(download("Q:", image), KPL_OK) << testsupport::allLogged();
    EXPECT_EQ(externalOf("q1"), readFile(image));
}

TEST(ExternalFirmwareName, EXTGoesBeforeTheExtensionOfTheFileName) {
    struct Case {
        std::string target;
        std::string name;  // "" when it does not fit
    };
    const std::string longest(KPL_TEXT_SIZE - 1 - 4, 'x');
    const std::string tooLong(KPL_TEXT_SIZE - 4, 'x');
    const Case cases[] = {
        {"C:\\Zelfin\\reader.bin", "C:\\Zelfin\\reader_EXT.bin"},
        {"C:\\fw.old\\backup", "C:\\fw.old\\backup_EXT"},
        {"/tmp/a.b/c.d.bin", "/tmp/a.b/c.d_EXT.bin"},
        {"backup", "backup_EXT"},
        {"C:reader.bin", "C:reader_EXT.bin"},
        {longest, longest + "_EXT"},
        {tooLong, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        char out[KPL_TEXT_SIZE];
        EXPECT_EQ(tarn::ExternalFirmwareName(c.target.c_str(), out, sizeof out), !c.name.empty());
        EXPECT_EQ(out, c.name);
    }
}

// Through the whole upload: a folder with a dot in its name and a target without an extension,
// and a target whose "_EXT" name no longer fits (205, and the reader is left as it was).
TEST_F(QuollReaders, TheExternalFirmwareGoesBesideTheTarget) {
    fs::create_directories(dir_ / "fw.old");
    ASSERT_EQ(upload("Q:", dir_ / "fw.old" / "backup"), KPL_OK) << testsupport::allLogged();
    EXPECT_EQ(readFile(dir_ / "fw.old" / "backup_EXT"), externalOf("q1"));
    EXPECT_EQ(readFile(dir_ / "fw.old" / "backup").size(), readercmd::kQuollFirmwareSize);

    const size_t room = KPL_TEXT_SIZE - 1 - dir_.string().size() - 1;  // the longest name a target can have
    const fs::path tooLong = dir_ / std::string(room - 2, 'x');
    testsupport::logged().clear();
    EXPECT_EQ(upload("Q:", tooLong), KPL_E_OUTPUT_CREATE);
    EXPECT_TRUE(testsupport::loggedMessage("Error in uploading firmware")) << testsupport::allLogged();
    EXPECT_FALSE(testsupport::loggedMessage("Switching to DFU Mode..."));
    EXPECT_FALSE(fs::exists(tooLong));
    settle();
    ASSERT_EQ(scan(), KPL_OK);
    EXPECT_GE(indexOf("Q:"), 0);
}

// Every report of an upload that also saves the external firmware is halved, and the last makes
// the whole 100 all the same; the external download reports 100 with or without a backup.
TEST_F(QuollReaders, ProgressAddsUpTo100) {
    const std::string image = external("ext.bin", 2, 0);
    struct Case {
        const char* what;
        std::function<int32_t()> run;
        std::vector<int32_t> steps;
    };
    const Case cases[] = {
        {"upload of a Quoll reader", [&] { return upload("Q:", dir_ / "q.bin", recordStep); },
         {0, 15, 10, 15, 10, 17, 12, 15, 6}},
        {"upload of another reader", [&] { return upload("G:", dir_ / "g.bin", recordStep); }, {0, 35, 25, 30, 10}},
        {"external download with a backup",
         [&] { return download("Q:", image, (dir_ / "q.bak").string(), recordStep); },
         {0, 20, 15, 15, 25, 15, 10}},
        {"external download without", [&] { return download("Q:", image, "", recordStep); }, {0, 35, 15, 25, 15, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reported().clear();
        ASSERT_EQ(c.run(), KPL_OK) << testsupport::allLogged();
        EXPECT_EQ(reported(), c.steps);
        int32_t total = 0;
        for (int32_t s : reported()) total += s;
        EXPECT_EQ(total, 100);
        settle();
        ASSERT_EQ(scan(), KPL_OK);
    }
}

}  // namespace
