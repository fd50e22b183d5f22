// KPLGetDisplayInfo through KPLTARN.DLL: beside what the reader reports, what the image would
// bring — its strings, USB identifiers, version and product type, the reader's own serial (which a
// download carries) or "Not Known" where the reader has none to carry, the slot of a Plex module —
// up to the first block the image lacks; and for an external-firmware image the one row of the
// version the reader's Quoll unit holds against the image's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <devaccess/sysutil.h>
#include <image/builder.h>
#include <image/signatures.h>
#include <protocol/reader_commands.h>

#include "image_files.h"
#include "plugin_lab.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSame = "(the existing value)";

std::string typeName(int32_t type) {
    char name[MAX_PATH] = {};
    GetDeviceTypeName(type, name, sizeof name);
    return name;
}

// Beside G: and H:, a reader in upgrade mode, a reader whose serial is all zeros, a Plex module
// in slot 1 of its monitor, and two Quoll readers: Q: with version 1.00 in its unit, L: whose
// unit is blank.
class TarnDisplay : public tarntest::TarnPlugin {
protected:
    void SetUp() override {
        TarnPlugin::SetUp();
        std::ofstream(dir_ / "blank.bin", std::ios::binary) << std::string(readercmd::kQuollFirmwareSize, '\xFF');
        lab::Lab& lab = lab::Lab::current();
        lab.attachDevice({{"kind", "tarn-reader"}, {"id", "waiting"}, {"hub", "hub-1"}, {"port", 1}, {"mode", "upgrade"}});
        lab.attachDevice({{"kind", "tarn-reader"}, {"id", "zero"}, {"hub", "hub-1"}, {"port", 4}, {"drive", "K"},
                          {"serial-string", "000000000000"}});
        lab.attachDevice({{"kind", "plex-monitor"}, {"id", "plex"}, {"port", 3}, {"slots", 2}});
        lab.attachDevice({{"kind", "plex-module"}, {"id", "mod"}, {"monitor", "plex"}, {"slot", 1}, {"drive", "J"}});
        lab.attachDevice({{"kind", "quoll-reader"}, {"id", "q1"}, {"port", 2}, {"drive", "Q"}});
        lab.attachDevice({{"kind", "quoll-reader"}, {"id", "blank"}, {"port", 4}, {"drive", "L"},
                          {"memory", {{"external", (dir_ / "blank.bin").string()}}}});
        settle();
        ASSERT_EQ(scan(), KPL_OK) << testsupport::allLogged();
    }
    std::string image(const std::string& name, image::ImageSpec spec) const {
        return tarntest::writeImageFile(spec, dir_ / name);
    }
    std::string external(const std::string& name, uint8_t major, uint8_t minor) const {
        image::ImageSpec spec = image::DefaultImageSpec(image::BinFamily::Tarn, image::kTarnTypeExternal);
        spec.versionMajor = major;
        spec.versionMinor = minor;
        return image(name, spec);
    }
};

TEST_F(TarnDisplay, TheImagesColumnShowsWhatADownloadWouldBring) {
    image::ImageSpec spec = image::DefaultImageSpec(image::BinFamily::Tarn, 0);
    spec.manufacturer = "Quorvex";
    spec.product = "Card Reader Pro";
    spec.idProduct = 0x2A17;
    spec.versionMajor = 2;
    spec.versionMinor = 5;
    spec.productType = 7;
    const std::string normal = image("normal.bin", spec);
    image::ImageSpec noCsed = spec, noDesc = spec;
    noCsed.omitCsed = true;
    noDesc.omitDesc = true;
    const std::string withoutCsed = image("no-csed.bin", noCsed), withoutDesc = image("no-desc.bin", noDesc);
    const std::string type7 = typeName(7);
    const std::vector<std::string> full = {"Quorvex", "Card Reader Pro", "04CC", "2A17", "02.05", kSame, type7};
    auto withSerial = [&](const char* serial) {
        std::vector<std::string> v = full;
        v[5] = serial;
        return v;
    };
    struct Case {
        const char* what;
        const char* reader;
        std::string image;
        int32_t status;
        std::vector<std::string> proposed;  // one per row the table has
    };
    const Case cases[] = {
        {"a reader with its serial", "G:", normal, KPL_OK, withSerial("12345678")},
        {"a serial of zeros", "K:", normal, KPL_OK, withSerial("Not Known")},
        {"a reader in upgrade mode", "Tarn DFU Device", normal, KPL_OK, withSerial("Not Known")},
        {"a Plex module", "J:", normal, KPL_OK, [&] {
             std::vector<std::string> v = full;
             v.push_back(kSame);  // its slot
             return v;
         }()},
        {"no CSED", "G:", withoutCsed, KPL_E_IMAGE_TYPE, {"Quorvex", "Card Reader Pro", "", "", "", "", ""}},
        {"no DESC", "G:", withoutDesc, KPL_E_SERIAL_MISSING, {"", "", "", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int i = indexOf(c.reader);
        ASSERT_GE(i, 0) << c.reader;
        DisplayInfo info{};
        testsupport::logged().clear();
        EXPECT_EQ(call<KPLGetDisplayInfo_t>("KPLGetDisplayInfo")(&list_, static_cast<uint8_t>(i), c.image.c_str(), &info),
                  c.status)
            << testsupport::allLogged();
        const size_t rows = c.proposed.size();
        for (size_t row = 0; row < rows; ++row) {
            SCOPED_TRACE(row);
            EXPECT_NE(info.rows[row].label[0], '\0');
            EXPECT_EQ(info.rows[row].proposed, c.proposed[row] == kSame ? info.rows[row].existing : c.proposed[row]);
        }
        EXPECT_EQ(info.rows[rows].label[0], '\0') << "the table ends";
        EXPECT_EQ(testsupport::loggedMessage("New Firmware Parameters:"), c.status == KPL_OK);
    }
}

TEST_F(TarnDisplay, AnExternalFirmwareImageShowsTheVersionOfTheReadersUnit) {
    const std::string v205 = external("ext-2.05.bin", 2, 5), blank = external("ext-blank.bin", 0xFF, 0xFF);
    struct Case {
        const char* what;
        const char* reader;
        std::string image;
        int32_t status;
        const char* existing;
        const char* proposed;
    };
    const Case cases[] = {
        {"a newer image", "Q:", v205, KPL_OK, "01.00", "02.05"},
        {"an image without a version", "Q:", blank, KPL_OK, "01.00", "Not known"},
        {"a blank unit", "L:", v205, KPL_OK, "Not known", "02.05"},
        {"a reader without a unit", "G:", v205, KPL_E_IMAGE_TYPE, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int i = indexOf(c.reader);
        ASSERT_GE(i, 0) << c.reader;
        DisplayInfo info{};
        EXPECT_EQ(call<KPLGetDisplayInfo_t>("KPLGetDisplayInfo")(&list_, static_cast<uint8_t>(i), c.image.c_str(), &info),
                  c.status)
            << testsupport::allLogged();
        EXPECT_EQ(info.rows[0].label, std::string(c.status == KPL_OK ? "Firmware version" : ""));
        EXPECT_EQ(info.rows[0].existing, std::string(c.existing));
        EXPECT_EQ(info.rows[0].proposed, std::string(c.proposed));
        EXPECT_EQ(info.rows[1].label[0], '\0') << "one row";
        EXPECT_FALSE(fs::exists(dir_ / "QuollExtFwBin.bin")) << "the saved firmware is gone again";
    }
}

}  // namespace
