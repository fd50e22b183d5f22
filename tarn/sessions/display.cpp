// KPLGetDisplayInfo: the table of what a listed reader reports — manufacturer, product, USB
// identifiers, firmware version, serial number, product type and, for a Plex module, its slot —
// beside what an image would bring. An external-firmware image gets a table of its own: the
// version the reader's Quoll unit holds against the image's.
#include <cstdio>
#include <cstring>

#include <devaccess/sysutil.h>
#include <image/binfile.h>
#include <image/blocks.h>
#include <image/signatures.h>
#include <protocol/kv7.h>

#include "kv7.h"
#include "plugin_state.h"
#include "quoll.h"
#include "sessions.h"
#include "tarn_device.h"
#include "tarn_log.h"

namespace tarn {

namespace {

constexpr const char* kUnit = "kpltarn";
constexpr const char* kUtilsUnit = "tarnutils";
constexpr const char* kNotKnown = "Not Known";
// Where the reader's external firmware is saved for its version, in the current directory.
constexpr const char* kSavedExternal = "QuollExtFwBin.bin";

enum Row { kManufacturer, kProduct, kVendorId, kProductId, kVersion, kSerial, kProductType, kSlot, kRows };
constexpr UINT kLabels[kRows] = {KPL_LABEL_MANUFACTURER, KPL_LABEL_PRODUCT,        KPL_LABEL_VENDOR_ID,
                                 KPL_LABEL_PRODUCT_ID,   KPL_LABEL_FIRMWARE_VERSION, KPL_LABEL_SERIAL_NUMBER,
                                 KPL_LABEL_PRODUCT_TYPE, KPL_LABEL_SLOT};
constexpr const char* kLogLabels[kRows] = {"Manufacturer", "Product",   "Vendor ID",    "Product ID",
                                           "Firmware Version", "Serial No", "Product Type", "Slot No"};

void put(char* cell, const char* text) { std::snprintf(cell, KPL_TEXT_SIZE, "%s", text); }

// The display name of a product type; false when the library has none.
bool typeName(uint32_t type, char* out) {
    char name[MAX_PATH] = {};
    GetDeviceTypeName(static_cast<int32_t>(type), name, sizeof name);
    if (!name[0]) return false;
    put(out, name);
    return true;
}

void logColumn(const char* title, const DisplayInfo& info, int rows, bool proposed) {
    TARN_PLAIN("%s", title);
    for (int i = 0; i < rows; ++i)
        TARN_PLAIN("%s: %s", kLogLabels[i], proposed ? info.rows[i].proposed : info.rows[i].existing);
}

// A serial number that says nothing: empty, or nothing but "0" characters (a blank reader).
bool blankSerial(const char* serial) { return serial[std::strspn(serial, "0")] == '\0'; }

// The reader's column; every cell the reader cannot tell keeps "Not Known".
void fillExisting(const TarnDeviceRecord& r, int rows, DisplayInfo* info) {
    for (int i = 0; i < rows; ++i) {
        LoadText(kLabels[i], info->rows[i].label);
        put(info->rows[i].existing, kNotKnown);
    }
    if (inUpgradeMode(r)) {
        // Only a KV7 controller knows something of itself here: the type it was last given.
        uint8_t word[2] = {};
        if (ReadConfig(r, kv7::kProductTypeAddress, word, sizeof word) == KPL_OK && word[1] == static_cast<uint8_t>(~word[0]))
            typeName(word[1], info->rows[kProductType].existing);
        return;
    }
    put(info->rows[kManufacturer].existing, r.manufacturerName);
    put(info->rows[kProduct].existing, r.productName);
    std::snprintf(info->rows[kVendorId].existing, KPL_TEXT_SIZE, "%04X", static_cast<unsigned>(r.vendorProduct >> 16));
    std::snprintf(info->rows[kProductId].existing, KPL_TEXT_SIZE, "%04X", static_cast<unsigned>(r.vendorProduct & 0xFFFF));
    std::snprintf(info->rows[kVersion].existing, KPL_TEXT_SIZE, "%02d.%02d", static_cast<int>(r.firmwareVersion >> 8),
                  static_cast<int>(r.firmwareVersion & 0xFF));
    put(info->rows[kSerial].existing, r.serialNumber);
    typeName(r.deviceType, info->rows[kProductType].existing);
    if (rows > kSlot) std::snprintf(info->rows[kSlot].existing, KPL_TEXT_SIZE, "%02d", static_cast<int>(r.slot));
    logColumn("Existing Firmware Parameters:", *info, rows, false);
}

// String descriptor `index` of the image into `cell`: KPL_OK, 407 without a "DESC" table, 207
// when the descriptor lies outside the image.
int32_t imageString(const image::BinFile& image, unsigned index, char* cell) {
    const int32_t status = image::ReadStringDescriptor(image.data(), image.length(), index, cell, KPL_TEXT_SIZE);
    if (status == KPL_E_SERIAL_MISSING) TARN_LOG_AT(kUtilsUnit, "%s(%i) :DESC not found.");
    if (status != KPL_OK) TARN_LOG_AT(kUnit, "%s(%i) :UlGetStringDescriptor failed.");
    return status;
}

// The image's column. The rows are filled in order and the first missing block ends the table
// with its status, leaving the rows after it empty.
int32_t fillProposed(const TarnDeviceRecord& r, const image::BinFile& image, int rows, DisplayInfo* info) {
    auto cell = [info](Row row) { return info->rows[row].proposed; };
    const struct {
        Row row;
        unsigned index;
    } strings[] = {{kManufacturer, image::kStringManufacturer}, {kProduct, image::kStringProduct}};
    for (const auto& s : strings)
        if (const int32_t status = imageString(image, s.index, cell(s.row)); status != KPL_OK) return status;
    const auto csed = image::ReadCsed(image.data(), image.length());
    if (!csed) {
        TARN_LOG_AT(kUtilsUnit, "%s(%i) :CSED not found.");
        return KPL_E_IMAGE_TYPE;
    }
    std::snprintf(cell(kVendorId), KPL_TEXT_SIZE, "%04X", static_cast<unsigned>(csed->idVendor));
    std::snprintf(cell(kProductId), KPL_TEXT_SIZE, "%04X", static_cast<unsigned>(csed->idProduct));
    const auto capab = image::ReadCapab(image.data(), image.length(), image::BinFamily::Tarn);
    if (!capab) {
        TARN_LOG_AT(kUtilsUnit, "%s(%i) :CAPAB not found.");
        return KPL_E_IMAGE_TYPE;
    }
    std::snprintf(cell(kVersion), KPL_TEXT_SIZE, "%02d.%02d", capab->versionMajor, capab->versionMinor);
    // A download carries the reader's serial into the image, so the reader's is the one it brings;
    // a reader that cannot say its own (or has none) gets a fresh one nobody knows yet.
    put(cell(kSerial), inUpgradeMode(r) || blankSerial(r.serialNumber) ? kNotKnown : r.serialNumber);
    if (!typeName(capab->productType, cell(kProductType))) put(cell(kProductType), kNotKnown);
    if (rows > kSlot) put(cell(kSlot), info->rows[kSlot].existing);
    logColumn("New Firmware Parameters:", *info, rows, true);
    return KPL_OK;
}

// An external firmware's version, bytes 16 and 17, as "MM.mm"; a blank one (FFh FFh, or a file
// too short to hold it) is the library's not-known text.
void externalVersion(const image::BinFile& file, char* cell) {
    const auto version = image::ReadExternalVersion(file.data(), file.length());
    if (!version || *version == 0xFFFF) {
        LoadText(KPL_VALUE_VERSION_NOT_KNOWN, cell);
        return;
    }
    std::snprintf(cell, KPL_TEXT_SIZE, "%02d.%02d", *version >> 8, *version & 0xFF);
}

// The one-row table of an external-firmware image: the version the reader's unit holds, read
// into a file of the current directory that is gone again afterwards, against the image's.
int32_t fillExternal(const TarnDeviceRecord& r, const image::BinFile& image, DisplayInfo* info) {
    if (!HasExternalFirmware(r)) {
        TARN_LOG_AT(kUnit, "%s(%i) :Image does not fit the reader's controller.");
        return KPL_E_IMAGE_TYPE;
    }
    Steps quiet(nullptr, false);
    int32_t status = UploadQuollExtFw(kSavedExternal, r.driveLetter, quiet);
    if (status != KPL_OK) {
        TARN_LOG_AT(kUnit, "%s(%i) :UploadQuollExtFw failed.");
    } else {
        image::BinFile saved(image::BinFamily::Tarn, logger());
        if (saved.Load(kSavedExternal)) {
            LoadText(KPL_LABEL_FIRMWARE_VERSION, info->rows[0].label);
            externalVersion(saved, info->rows[0].existing);
            externalVersion(image, info->rows[0].proposed);
        } else {
            status = KPL_E_IMAGE_UNREADABLE;
        }
    }
    // Made here, so gone on every path; a file that could not be made is not this call's to remove.
    if (status != KPL_E_OUTPUT_CREATE) DeleteFileA(kSavedExternal);
    return status;
}

}  // namespace

int32_t FillDisplayInfo(const DeviceInfoEntry& entry, const char* imagePath, DisplayInfo* info) {
    const auto* r = static_cast<const TarnDeviceRecord*>(entry.device);
    std::memset(info, 0, sizeof *info);
    image::BinFile image(image::BinFamily::Tarn, logger());
    if (imagePath) {
        TARN_PLAIN("Getting Display Information...");
        TARN_LOG_AT(kUnit, "%s(%i) :File name = %s", imagePath);
        if (!image.Load(imagePath)) return KPL_E_IMAGE_UNREADABLE;
        const int type = image::DecideTarnType(image.data(), image.length());
        TARN_LOG_AT(kUnit, "%s(%i) :BinType = %d", type);
        if (type == image::kTarnTypeExternal) return fillExternal(*r, image, info);
    }
    // Only a Plex module sits in a slot: every other reader's table ends after the product type.
    const int rows = r->isModule == 1 ? kRows : kSlot;
    fillExisting(*r, rows, info);
    return imagePath ? fillProposed(*r, image, rows, info) : KPL_OK;
}

}  // namespace tarn
