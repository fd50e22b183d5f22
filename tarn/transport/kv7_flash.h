// Programming a KV7 reader's flash: the plug-in does it itself, block by block. The chip is
// erased, 64-byte blocks are written, a block whose write reports an error is read back before
// it counts as bad, the 4 KB sector of a bad block is erased and written again from its start,
// and the block at 0xC0 of the programmable area — the one that completes the image header — is
// written last, so that a reader interrupted half-way never holds a complete but wrong image.
// Types 7 and 8 take vendor control requests, 9 and 10 six-byte vendor SCSI commands in
// bulk-only wrappers (and a port reset when a transaction error holds the controller).
//
// All requests run on the calling thread. A reader that vanishes (device removed or not
// connected) and an operator abort end a write the same way: through the device-gone flag.
// Log lines carry the source unit KV7X.
#pragma once
#include <atomic>
#include <cstdint>

#include <plugin-api/kpl.h>

#include "tarn_device.h"

namespace tarn {

// Set when a request finds the reader gone, and from the abort flag before every try of a write;
// cleared at the start of every image read and write.
std::atomic<int32_t>& Kv7DeviceGone();

// One request each. ReadBlock: n bytes (at most 64 in upgrade mode, 4,096 in functional mode,
// where the reader's own firmware serves reads of its flash) — 0, 201 or 213. WriteBlock,
// EraseChip, EraseSector: 0, 201 or 214. FncModeUploadEnd ends a functional-mode read: 0, 201, 213.
int32_t ReadBlock(const TarnDeviceRecord& r, uint32_t address, uint32_t n, uint8_t* buffer);
int32_t WriteBlock(const TarnDeviceRecord& r, uint32_t address, uint32_t n, const uint8_t* data);
int32_t EraseChip(const TarnDeviceRecord& r);
int32_t EraseSector(const TarnDeviceRecord& r, uint32_t address);
int32_t FncModeUploadEnd(const TarnDeviceRecord& r);

// D3h: the reader re-enumerates in its boot ROM. 1 when the request went through, else 0.
int32_t KV7PrepareForDfu(HANDLE handle);
// 06h (E6h for types 9 and 10): back to the firmware. 0 or 211.
int32_t KV7SwitchFncMode(const TarnDeviceRecord& r);

// The programmable area (`length` bytes from imageBase) into `buffer`: 64-byte blocks with
// retries in upgrade mode, 4,096-byte blocks tried once in functional mode (then the end of the
// read). 0 or the status of the failed request.
int32_t KV7ReadImage(const TarnDeviceRecord& r, uint8_t* buffer, uint32_t length);
// The programmable area through the reader's storage unit (its drive, or the record's handle for
// a Plex module): whether it was read whole.
bool KV7StorageRead(const TarnDeviceRecord& r, uint8_t* buffer, uint32_t length);

// Writes `length` bytes of `data` from imageBase: 0; 212 when the reader went away or the
// operator aborted (the caller waits for it and starts over); 214 when the image does not fit
// the area, a chip or sector erase failed on every attempt, or the budget of tries ran out with
// the reader still there. Reports (1, 603) 64 times per image.
int32_t KV7WriteImage(const TarnDeviceRecord& r, uint32_t length, const uint8_t* data, ProgressCallback progress,
                      volatile int32_t* abortFlag);

}  // namespace tarn
