// The external firmware of the Tarn reader of product type 16: 64 KB held by the reader's storage
// unit, the Quoll unit, which the system sees as a SCSI device. It is read into a file and written
// from a type-2 image with one vendor command each, while the reader runs in functional mode: no
// mode switch and no arrival wait.
//
// Only the unit of the reader being worked on is ever touched: it is the Quoll unit (inquiry
// "Tarn    SD-MS-SM") on that reader's drive. With several type-16 readers attached, taking the
// first unit in the list would read or overwrite another reader's firmware.
#pragma once
#include <cstddef>
#include <cstdint>

#include <devaccess/scsi.h>

#include "plugin_state.h"
#include "tarn_device.h"

namespace tarn {

// Whether the reader carries an external firmware: the reader of product type 16, unless its
// controller is of dfuType 3, a model without the unit.
inline bool HasExternalFirmware(const TarnDeviceRecord& r) { return r.deviceType == 16 && r.dfuType != 3; }

// The Quoll unit on drive `readerDrive` in the list from `first`: KPL_OK with *unit set; 220 when
// there is none, when the reader has no drive, or when two units claim the drive (which of them
// is the reader's cannot be told, and writing the wrong one would ruin another device).
int32_t FindQuollUnit(ScsiDevice* first, uint8_t readerDrive, ScsiDevice** unit);

// Reads the external firmware of the reader on `readerDrive` into `path` (created first, so that
// it exists, empty, when no unit is found). Its four reports make 100 steps, 50 when `steps`
// halves them. 0; 205 the file or its buffer not prepared; 206 the file not written; 213 the read
// command failed; 220 no unit, or it could not be opened.
int32_t UploadQuollExtFw(const char* path, uint8_t readerDrive, Steps& steps);

// Writes the type-2 image at `imagePath` into the unit of the reader on `readerDrive`, saving its
// current firmware to `backupPath` first unless that is empty (the backup reports nothing). Its
// reports make 90 steps, with or without a backup. 0; the backup's status; 204 the image not
// loaded; 214 the write command failed; 220.
int32_t DownloadQuollExtFw(const char* backupPath, const char* imagePath, uint8_t readerDrive, Steps& steps);

// The name the external firmware of an upload to `target` goes to: "_EXT" before the extension
// of the file name ("reader.bin" → "reader_EXT.bin"), or appended when the file name has none; a
// dot in a folder's name is no extension. False when the name does not fit `size` bytes.
bool ExternalFirmwareName(const char* target, char* out, size_t size);

}  // namespace tarn
