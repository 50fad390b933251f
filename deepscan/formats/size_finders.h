// Size finders: given a candidate's first bytes, check what the signature row did not and answer the file's
// total length, SIZE_UNKNOWN, or SIZE_REJECT (deepscan/size_protocol.h). Finders answer lengths, never steps.
//
// Finders are pure: they read the bytes given and nothing else, keep no state and allocate nothing. The bytes
// are the scan's data pointer (or the test buffer), normally at least MIN_SCAN_BYTES long; no finder reads past
// byte 1024. A field that lies beyond the bytes given cannot be read: the finder then answers as for a failed
// test where the format's table names an answer for one, else SIZE_UNKNOWN.
//
// Finders that take a context only test that one is present: a by-type or full scan has one, the cluster test
// of a FAT32 recovery has none, so a fixed length guess is never taken there. Without bytes or context they
// answer 0.
//
// Every length read from a field is unsigned and widened to 64 bits; sums and products are checked, and one
// that overflows or reaches 2^63 (where the protocol's step flag lives) is SIZE_REJECT.
#pragma once

#include <cstdint>
#include <span>

#include "deepscan/size_protocol.h"

using FinderBytes = std::span<const uint8_t>;

// Fixed length guesses.
constexpr uint64_t GUESS_10_MIB = 10485760;
constexpr uint64_t GUESS_30_MIB = 31457280;
constexpr uint64_t GUESS_50_MIB = 52428800;

// Pictures (deepscan/formats/picture_finders.cpp).
// BMP: a file header and any of the standard info headers (12, 40, 52, 56, 64, 108 or 124 bytes) with one plane,
// a bit count Windows draws and the pixels inside the stated size; the size itself when at most 20 MiB.
bool BmpHeaderPlausible(FinderBytes bytes);
uint64_t GetBmpSize(FinderBytes bytes);
uint64_t GetDjvuSize(FinderBytes bytes);
uint64_t GetDpxSize(FinderBytes bytes);
uint64_t GetDwgSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetDrwSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetEmfSize(FinderBytes bytes);
uint64_t GetFh5Size(FinderBytes bytes);
uint64_t GetIcoSize(FinderBytes bytes);
uint64_t GetJngSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetMngSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetPspSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetRdcSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetSkdSize(FinderBytes bytes);
uint64_t GetSitSize(FinderBytes bytes);
uint64_t GetStlSize(FinderBytes bytes);
uint64_t GetXvSize(FinderBytes bytes, const TypeScanContext* ctx);
// Camera raw.
uint64_t GetCrwSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetMrwSize(FinderBytes bytes);
uint64_t GetOrfSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetRafSize(FinderBytes bytes, const TypeScanContext* ctx);

// Audio and video (deepscan/formats/media_finders.cpp).
uint64_t GetAiffSize(FinderBytes bytes);
uint64_t GetAniSize(FinderBytes bytes);
uint64_t GetAsfSize(FinderBytes bytes);
uint64_t GetFlacSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetFlpSize(FinderBytes bytes);
uint64_t GetMidiSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetMkvSize(FinderBytes bytes);
uint64_t GetRa4Size(FinderBytes bytes);
uint64_t GetRnsSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetSwfSize(FinderBytes bytes);
uint64_t GetVegSize(FinderBytes bytes);
uint64_t GetWavSize(FinderBytes bytes);

// Archives (deepscan/formats/archive_finders.cpp).
uint64_t Get7zSize(FinderBytes bytes);
uint64_t GetArjSize(FinderBytes bytes);
uint64_t GetCabSize(FinderBytes bytes);
uint64_t GetChmSize(FinderBytes bytes);
uint64_t GetXptSize(FinderBytes bytes);

// Documents and other data files (deepscan/formats/document_finders.cpp).
uint64_t GetD2sSize(FinderBytes bytes);
uint64_t GetDocSize(FinderBytes bytes);
uint64_t GetXlsSize(FinderBytes bytes);
uint64_t GetPptSize(FinderBytes bytes);
uint64_t GetInddSize(FinderBytes bytes);
uint64_t GetOneNoteSize(FinderBytes bytes);
uint64_t GetPfxSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetPstSize(FinderBytes bytes);
uint64_t GetQbbSize(FinderBytes bytes);
uint64_t GetQbwSize(FinderBytes bytes);
uint64_t GetUrlCacheSize(FinderBytes bytes);
uint64_t GetWpdSize(FinderBytes bytes);

// Executables (deepscan/formats/executable_finders.cpp). The PE finders sum the file's sections from its
// section headers, reading only those that lie within the bytes given; the ELF finder takes the end of the
// section header table (or of the last segment, for a file without sections), with or without a context.
uint64_t GetDllSize(FinderBytes bytes);
uint64_t GetElfSize(FinderBytes bytes, const TypeScanContext* ctx);
uint64_t GetExeSize(FinderBytes bytes);
uint64_t GetPeModuleSize(FinderBytes bytes);
uint64_t GetSysFileSize(FinderBytes bytes);
uint64_t GetVxdSize(FinderBytes bytes);
