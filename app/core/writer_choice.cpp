#include "app/core/recovery.h"
#include "deepscan/found_slot.h"
#include "deepscan/identify.h"
#include "engine/exfat/exfat_file.h"
#include "engine/fat/fat32_file.h"
#include "engine/ntfs/file_data.h"
#include "engine/ntfs/raw_range.h"
#include "engine/volume/slot_view.h"

namespace {

// Where the candidate files the writers on this thread write are named, and where a candidate that found no room
// is noted (LogCandidateNames).
thread_local std::vector<std::string>* t_candidateNames = nullptr;
thread_local bool* t_candidateNoRoom = nullptr;

FileDataHooks HooksFor(UiPort& ui, uint32_t& candidates) {
    FileDataHooks hooks;
    hooks.detector = ContentTypeDetector();  // which first cluster of a deleted FAT32 file holds its content
    hooks.candidateWritten = [&candidates](const std::string& name) {
        ++candidates;
        if (t_candidateNames) t_candidateNames->push_back(name);
    };
    hooks.candidateNoRoom = [] {
        if (t_candidateNoRoom) *t_candidateNoRoom = true;
    };
    return hooks;
}

}  // namespace

void LogCandidateNames(std::vector<std::string>* names, bool* noRoom) {
    t_candidateNames = names;
    t_candidateNoRoom = noRoom;
}

// The writer of a file by scan mode: drive modes through the found slot; a partition of an imported results file
// by its slot's file system; an unformat scan by the rebuilt file system; an imported raw range as a range.
FileWriter ChooseWriter(ScanContext& ctx, const FileRecord& file, UiPort& ui) {
    ScanContext* c = &ctx;
    FileRecord f = file;
    switch (ctx.g_scanMode) {
        case SCAN_MODE_DRIVE:
            return [c, f, &ui](OutputFile& out, const OutputDir& folder, uint32_t& candidates) {
                return RecoverFoundFile(*c, f, out, folder, HooksFor(ui, candidates));
            };
        case SCAN_MODE_RAW_RANGE:
            return [c, f](OutputFile& out, const OutputDir&, uint32_t&) {
                uint64_t written = 0;
                return WriteRawRangeFile(*c, out, f, &written);
            };
        case SCAN_MODE_PARTITION:
        case SCAN_MODE_UNFORMAT: {
            const uint8_t fs =
                ctx.g_scanMode == SCAN_MODE_UNFORMAT ? ctx.g_unformatFs : ViewSlot(ctx, ctx.g_deviceIndex - 1).FsType();
            const bool unformat = ctx.g_scanMode == SCAN_MODE_UNFORMAT;
            if (fs == FS_NTFS)
                return [c, f](OutputFile& out, const OutputDir&, uint32_t&) {
                    uint64_t written = 0;
                    return WriteNtfsFile(*c, out, f, &written);
                };
            if (fs == FS_EXFAT)
                return [c, f, &ui, unformat](OutputFile& out, const OutputDir& folder, uint32_t& candidates) {
                    return unformat ? RecoverExfatEntry(*c, out, folder, f, HooksFor(ui, candidates))
                                    : RecoverExfatFile(*c, out, folder, f, HooksFor(ui, candidates));
                };
            if (IsFatType(fs))
                return [c, f, &ui, unformat](OutputFile& out, const OutputDir& folder, uint32_t& candidates) {
                    return unformat ? RecoverFat32Entry(*c, out, folder, f, HooksFor(ui, candidates))
                                    : RecoverFat32File(*c, out, folder, f, HooksFor(ui, candidates));
                };
            return {};
        }
        default:
            return {};
    }
}
