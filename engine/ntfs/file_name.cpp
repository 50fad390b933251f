/*
 * Reads $FILE_NAME values out of an NTFS FILE record and picks the one the engines use.
 * ParseFileNameValue checks a value's size and name bounds, then reads its fixed fields.
 * ChooseFileName walks the record's attributes and keeps only resident values that parse, stopping
 * at the first Win32 or Win32-and-DOS name. The result takes its fixed fields from the first
 * usable value and its name from the chosen one.
 */
#include "engine/ntfs/file_name.h"

#include <algorithm>

#include "engine/conversions.h"
#include "platform/bytes.h"

NtfsParse ParseFileNameValue(std::span<const uint8_t> value, FileNameInfo* out) {
    if (value.size() < FN_MIN_BYTES) return NtfsParse::NOT_THIS;
    const uint8_t* v = value.data();
    // A count of UTF-16 units, two bytes each: a 12-unit name needs 0x42 + 24 = 0x5A bytes of
    // value.
    const uint64_t units = v[FN_NAME_LENGTH];
    // The name length is a disk value: it must stay inside the value that holds it.
    if (!FitsIn(FN_NAME, units * 2, value.size())) return NtfsParse::CORRUPT;
    if (out) {
        out->parentReference = Le64(v + FN_PARENT_REFERENCE);
        out->creationTime = Le64(v + FN_CREATION_TIME);
        out->modificationTime = Le64(v + FN_MODIFICATION_TIME);
        out->mftChangeTime = Le64(v + FN_MFT_CHANGE_TIME);
        out->accessTime = Le64(v + FN_ACCESS_TIME);
        out->allocatedSize = Le64(v + FN_ALLOCATED_SIZE);
        out->realSize = Le64(v + FN_REAL_SIZE);
        out->fileAttributes = Le32(v + FN_FILE_ATTRIBUTES);
        out->nameSpace = v[FN_NAMESPACE];
        out->name = Utf16LeToUtf8(v + FN_NAME, units);
    }
    return NtfsParse::OK;
}

NtfsParse ChooseFileName(std::span<const uint8_t> record, FileNameInfo* out, std::vector<uint8_t>* composed,
                         bool keepOwnFixedForWin32AndDos) {
    std::span<const uint8_t> first, taken, dos, posix, last;
    AttributeWalker walker(record);
    AttributeHeader h;
    // The walk moves forward on every step and ends at the record's end: its own budget.
    while (walker.Next(&h) == NtfsParse::OK) {
        if (h.type != ATTR_FILE_NAME) continue;
        std::span<const uint8_t> value;
        if (ResidentValue(record, h, &value) != NtfsParse::OK) continue;
        // With a null out this only validates, so broken values never become first, last or
        // chosen.
        if (ParseFileNameValue(value, nullptr) != NtfsParse::OK) continue;
        if (first.empty()) first = value;
        last = value;
        const uint8_t ns = value[FN_NAMESPACE];
        if (ns == FN_WIN32 || ns == FN_WIN32_AND_DOS) {
            taken = value;
            // Values after a Win32 name are never looked at: the DOS and POSIX fallbacks matter
            // only when no Win32 name comes before them.
            break;
        }
        if (ns == FN_DOS && dos.empty()) dos = value;
        if (ns == FN_POSIX && posix.empty()) posix = value;
    }
    std::span<const uint8_t> chosen = !taken.empty() ? taken : !dos.empty() ? dos : !posix.empty() ? posix : last;
    if (chosen.empty()) return NtfsParse::NOT_THIS;

    const bool ownFixed = keepOwnFixedForWin32AndDos && chosen[FN_NAMESPACE] == FN_WIN32_AND_DOS;
    std::span<const uint8_t> fixed = ownFixed ? chosen : first;
    FileNameInfo info;
    // The results are not checked: both spans already parsed as OK inside the loop.
    ParseFileNameValue(fixed, &info);
    FileNameInfo named;
    ParseFileNameValue(chosen, &named);
    info.nameSpace = named.nameSpace;
    info.name = std::move(named.name);
    if (out) *out = std::move(info);
    if (composed) {
        composed->assign(chosen.begin(), chosen.end());
        // Both spans hold at least 0x42 bytes, so the 0x40 fixed bytes fit inside composed.
        std::copy(fixed.begin(), fixed.begin() + FN_FIXED_BYTES, composed->begin());
    }
    return NtfsParse::OK;
}
