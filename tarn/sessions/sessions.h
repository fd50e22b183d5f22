// What KPLTARN's entry points share: the end of a scan, which frees the records of its device
// groups (device_list.h) and closes the helper driver's handle.
#pragma once
#include <devaccess/scsi.h>
#include <image/binfile.h>
#include <plugin-api/kpl.h>

#include "plugin_state.h"
#include "tarn_device.h"

namespace tarn {

// How much firmware a Tarn controller holds: 56 KB for dfuType 4, 64 KB for every other one.
inline constexpr uint32_t kFullImage = 65536;
inline constexpr uint32_t kDfuType4Image = 0xE000;
inline uint32_t FirmwareLength(const TarnDeviceRecord& r) { return r.dfuType == 4 ? kDfuType4Image : kFullImage; }

// Frees every listed entry's record and what it holds.
void FreeDeviceRecords(DeviceInfoList* list);
// The display table of a listed entry (which carries a record): the reader's column, and the
// image's beside it when there is an image.
int32_t FillDisplayInfo(const DeviceInfoEntry& entry, const char* imagePath, DisplayInfo* info);
// With EXCLUSIVEDFU, disables (or enables again) every other listed reader not in upgrade mode,
// for a transfer on `chosen`. 212 when the operator aborted a disabling; enabling goes on whatever
// the abort flag says, and every attempt count is bounded, so that no reader stays disabled.
int32_t ExclusiveDfu(DeviceInfoList* list, const TarnDeviceRecord& chosen, bool enable, volatile int32_t* abortFlag);
// Whether an image of Tarn type `imageType` is one for the KV7 reader of `r`: a KV7 image whose
// controller is programmed the same way (control requests or SCSI commands) and has the same area.
bool Kv7ImageFits(const TarnDeviceRecord& r, int imageType);
// A KV7 reader's download: its firmware read (into `backupPath` when one is given), its serial
// carried into `image` (kept for a retry under `place`), the reader switched to its boot ROM and
// the image programmed. 0, or the status of the step that failed; the record is in upgrade mode
// (4) after every path that sent the reader there.
int32_t KV7Download(DeviceInfoList* list, DeviceInfoEntry* entry, const char* backupPath, image::BinFile& image,
                    const char* place, ProgressCallback progress, volatile int32_t* abortFlag);
// A KV7 reader's programmable area into `target`, read in whatever mode the reader is: 0 or the
// status of the read or of the file. *created tells whether the file was made.
int32_t KV7Upload(DeviceInfoEntry* entry, const char* target, Steps& steps, bool* created);
// Closes the helper driver's control device and stops its service.
void CloseHelperDriver();

}  // namespace tarn
