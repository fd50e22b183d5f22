// KPLTARN.DLL loaded as the host loads it, from a folder of its own beside the string library
// and the DFU package, on the lab's USB PC (an external hub with a reader on its own driver, G:,
// and one on the generic mass-storage driver, H:), with its log captured; images built for the
// test, and what a reader's flash says of itself.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <image/blocks.h>
#include <image/builder.h>
#include <image/serial_block.h>
#include <image/signatures.h>
#include <plugin-api/kpl.h>

#include "helper_lab.h"
#include "image_files.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace tarntest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// What a flash (or an image) says of itself: version and serial.
struct Firmware {
    uint16_t version = 0;
    std::string serial;  // "number XXXXXXXX" or "string TEXT"
};
inline Firmware firmwareOf(const Bytes& b) {
    Firmware f;
    const auto length = static_cast<uint32_t>(b.size());
    if (const auto capab = image::ReadCapab(b.data(), length, image::BinFamily::Tarn)) f.version = capab->version();
    const auto block = image::ReadSerialBlock(b.data(), length);
    if (!block) return f;
    char text[64];
    if (block->type == image::kSerialTypeNumber) {
        std::snprintf(text, sizeof text, "number %08X", block->number);
        f.serial = text;
        return f;
    }
    image::StringDescriptor d;
    if (image::LocateSerialString(b.data(), length, &d) == KPL_OK) {
        f.serial = "string ";
        for (uint32_t i = 0; i < d.charCount && d.offset + 2 + 2 * i < length; ++i)
            f.serial += static_cast<char>(b[d.offset + 2 + 2 * i]);
    }
    return f;
}

// Whether the reader's flash holds the image, byte for byte, but for its serial: the serial block
// and the serial string the image has.
inline bool holdsImageButItsSerial(const Bytes& flash, const Bytes& image) {
    if (flash.size() < image.size()) return false;
    const auto length = static_cast<uint32_t>(image.size());
    const auto block = image::ReadSerialBlock(image.data(), length);
    image::StringDescriptor text;
    const bool hasText = image::LocateSerialString(image.data(), length, &text) == KPL_OK;
    for (uint32_t i = 0; i < length; ++i) {
        if (flash[i] == image[i]) continue;
        const bool inBlock = block && i >= block->offset && i < block->offset + image::kSerialBlockLength;
        const bool inText = hasText && i >= text.offset && i < text.offset + text.bLength;
        if (!inBlock && !inText) return false;
    }
    return true;
}

class TarnPlugin : public usbtest::UsbPc {
protected:
    void SetUp() override {
        UsbPc::SetUp();
        helpertest::installImage();
        for (const char* file : {"KPLTARN.DLL", "ZELFNRES.DLL", "TARNDFU.INF", "TARNDFU.SYS"})
            fs::copy_file(fs::path(ZELFIN_BIN_DIR) / file, dir_ / file);
        previous_ = fs::current_path();
        fs::current_path(dir_);
        module_ = LoadLibraryA("KPLTARN.DLL");
        ASSERT_NE(module_, nullptr);
        testsupport::logged().clear();
        call<KPLInitializeLogger_t>("KPLInitializeLogger")(testsupport::captureLog);
    }
    void TearDown() override {
        if (module_) {
            call<KPLDestroyDeviceInfoList_t>("KPLDestroyDeviceInfoList")(&list_);
            FreeLibrary(module_);
        }
        fs::current_path(previous_);
        UsbPc::TearDown();
    }
    template <typename F>
    F call(const char* name) {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }
    int32_t scan(const char* config = nullptr) {
        call<KPLDestroyDeviceInfoList_t>("KPLDestroyDeviceInfoList")(&list_);
        list_ = DeviceInfoList{};
        lab::Lab::current().hardware().refresh();
        return call<KPLCreateDeviceInfoList_t>("KPLCreateDeviceInfoList")(&list_, config);
    }
    int indexOf(const std::string& namePart) const {
        for (int i = 0; i < KPL_MAX_DEVICES && list_.entries[i].name[0]; ++i)
            if (std::string(list_.entries[i].name).find(namePart) != std::string::npos) return i;
        return -1;
    }
    int32_t download(const std::string& namePart, const std::string& image, const std::string& backup = "",
                     ProgressCallback progress = nullptr) {
        const int i = indexOf(namePart);
        EXPECT_GE(i, 0) << namePart;
        if (i < 0) return -1;
        return call<KPLDownloadFirmware_t>("KPLDownloadFirmware")(&list_, static_cast<uint8_t>(i), backup.c_str(),
                                                                  image.c_str(), progress, &abort_);
    }
    int32_t upload(const std::string& namePart, const fs::path& target, ProgressCallback progress = nullptr) {
        const int i = indexOf(namePart);
        EXPECT_GE(i, 0) << namePart;
        if (i < 0) return -1;
        return call<KPLUploadFirmware_t>("KPLUploadFirmware")(&list_, static_cast<uint8_t>(i), target.c_str(), progress,
                                                              &abort_);
    }
    // An image of Tarn `type`, version 2.00, with the serial given, written into the test's folder.
    std::string image(const std::string& name, int type, image::SerialKind serial = image::SerialKind::Number,
                      const std::string& text = "") {
        image::ImageSpec spec = image::DefaultImageSpec(image::BinFamily::Tarn, type);
        spec.versionMajor = 2;
        spec.versionMinor = 0;
        spec.serial = serial;
        spec.serialText = text;
        return tarntest::writeImageFile(spec, dir_ / name);
    }
    // A lab device's memory ("flash", "external") as it is now.
    static Bytes memoryOf(const std::string& id, const std::string& memory = "flash") {
        return readFile(lab::Lab::current().deviceDir(id) / (memory + ".bin"));
    }
    static Bytes flashOf(const std::string& id) { return memoryOf(id); }
    static void settle() {
        lab::Hardware& hw = lab::Lab::current().hardware();
        hw.refresh();
        hw.reenumerate(hw.root());
    }

    testsupport::TempDir temp_{"zelfin-kpltarn"};
    const fs::path dir_ = temp_.path();
    fs::path previous_;
    HMODULE module_ = nullptr;
    DeviceInfoList list_{};
    volatile int32_t abort_ = 0;
};

}  // namespace tarntest
