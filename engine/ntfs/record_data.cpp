#include "engine/ntfs/record_data.h"

#include "engine/ntfs/attribute_list.h"
#include "engine/ntfs/data_value.h"

WriteOutcome CopyRecordData(ScanContext& ctx, int slot, std::span<const uint8_t> record, const ByteSink& sink,
                            uint64_t* size, uint64_t* delivered, std::string* why) {
    if (size) *size = 0;
    if (delivered) *delivered = 0;
    AttributeHeader h;
    const NtfsParse found = FindAttributeHeader(record, ATTR_DATA, &h, true);
    if (found == NtfsParse::CORRUPT) {  // the walk broke before any $DATA
        if (why) *why = "(the file's MFT record is damaged: its attributes break off before its data)";
        return WriteOutcome::FAILED;
    }
    if (found == NtfsParse::NOT_THIS) {
        // No $DATA here: an empty file, unless an attribute list says the data lives in extension records.
        if (FindAttributeHeader(record, ATTR_ATTRIBUTE_LIST, nullptr) == NtfsParse::OK)
            return CopyListedData(ctx, slot, record, sink, size, delivered, why);
        return WriteOutcome::COMPLETE;
    }
    NtfsDataPlan plan;
    switch (PlanDataValue(ctx, slot, record, h, &plan)) {
        case ValuePlan::OK:
            break;
        case ValuePlan::UNSUPPORTED:
            // Runs that go on in the extension records the file's attribute list names.
            if (FindAttributeHeader(record, ATTR_ATTRIBUTE_LIST, nullptr) == NtfsParse::OK)
                return CopyListedData(ctx, slot, record, sink, size, delivered, why);
            if (why) *why = "(compressed, encrypted or continued data is not read yet)";
            return WriteOutcome::FAILED;
        case ValuePlan::ENCRYPTED:
            if (why) *why = "(the file is encrypted (EFS): its key is not on the volume)";
            return WriteOutcome::FAILED;
        default:
            if (why) *why = "(the file's data attribute is damaged)";
            return WriteOutcome::FAILED;
    }
    if (size) *size = plan.size;
    return StreamDataValue(ctx, plan, sink, delivered, why);
}
