// A file whose attributes do not fit in its base FILE record keeps an $ATTRIBUTE_LIST there: one entry per
// attribute (or per piece of a non-resident attribute, by its first VCN), naming the MFT record that holds it.
// This reads the list and joins the pieces of the file's unnamed $DATA, from the extension records it names, into
// one value in VCN order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/data_plan.h"
#include "engine/write_outcome.h"

// Attribute list entry.
constexpr size_t ALE_TYPE = 0x00;         // u32
constexpr size_t ALE_LENGTH = 0x04;       // u16: the whole entry
constexpr size_t ALE_NAME_LENGTH = 0x06;  // u8: UTF-16 units
constexpr size_t ALE_NAME_OFFSET = 0x07;  // u8: from the entry's start
constexpr size_t ALE_START_VCN = 0x08;    // u64
constexpr size_t ALE_REFERENCE = 0x10;    // u64: record number (48 bits) and its sequence number (16 bits)
constexpr size_t ALE_BYTES = 0x1A;        // the fixed part, before the name

struct AttributeListEntry {
    uint32_t type = 0;
    bool named = false;
    uint64_t startVcn = 0;
    uint64_t record = 0;  // 48-bit record number
    uint16_t sequence = 0;
    std::string name;  // UTF-8; "" when the name runs past the entry
};

// The base record an extension record belongs to (the 48-bit number of its base reference) and that reference's
// sequence number; 0 for a base record.
uint64_t NtfsBaseRecordOf(std::span<const uint8_t> record, uint16_t* sequence = nullptr);

// Parses an attribute list value. CORRUPT, with the entries before the fault kept, for an entry shorter than its
// fixed part or running past the value. Every entry moves forward by its non-zero length.
NtfsParse ParseAttributeList(std::span<const uint8_t> value, std::vector<AttributeListEntry>* entries);

// The entries of the $ATTRIBUTE_LIST of a record (fixed up), resident or not; false when it has none or the list
// cannot be read whole.
bool ReadAttributeListEntries(ScanContext& ctx, int slot, std::span<const uint8_t> record,
                              std::vector<AttributeListEntry>* entries);

// The piece of an MFT's own unnamed $DATA that an extension record of the MFT holds (an MFT fragmented past its
// record's room): ext is the record as read, fixed up here, and must name baseReference as its base; the piece
// must start at nextVcn. Its runs (bounded by clusterLimit) and its last VCN; false when the record holds no such
// piece.
bool MftExtensionPiece(std::span<uint8_t> ext, uint64_t baseReference, uint64_t nextVcn, uint64_t clusterLimit,
                       std::vector<DataRun>* runs, uint64_t* lastVcn);

// The largest attribute list of the $MFT read from the disk by its runs: a list entry per piece, thousands of pieces.
constexpr uint64_t MAX_MFT_LIST_BYTES = 256 * 1024;

// An $MFT fragmented past its own record's room keeps an $ATTRIBUTE_LIST: its later $DATA pieces lie in extension
// records of the MFT itself, inside the pieces joined so far. entries is that list (as far as it parses), mftRecord
// the MFT's record 0 (fixed up) and first the header of the $DATA piece it holds. Each listed piece that starts where
// the joined ones end is read through readRecord (MFT record N into ext, the record's size; false when it cannot be
// read), must name record 0 with its sequence number as its base (MftExtensionPiece), and its runs, cut to the
// piece's VCN range, go to appendRun in order (false ends the walk). A record that cannot be read or a piece that
// does not join ends the walk there. Returns the VCN after the last piece joined whole (first.lastVcn + 1 when
// none was).
uint64_t JoinMftExtensionPieces(std::span<const AttributeListEntry> entries, std::span<const uint8_t> mftRecord,
                                const AttributeHeader& first, uint64_t clusterLimit,
                                const std::function<bool(uint64_t record, std::span<uint8_t> ext)>& readRecord,
                                const std::function<bool(const DataRun& run)>& appendRun);

// The plan of the unnamed $DATA of a base record (fixed up) that has an $ATTRIBUTE_LIST: the sizes and form of its
// first piece, the runs of all pieces joined in VCN order, as CopyListedData reads them. COMPLETE with the plan
// (size 0 when the list names no data); FAILED with the cause, or STOPPED.
WriteOutcome PlanListedData(ScanContext& ctx, int slot, std::span<const uint8_t> record, NtfsDataPlan* plan,
                            std::string* why);

// A named stream whose first piece lies in an extension record of a base record (fixed up) with an
// $ATTRIBUTE_LIST: its name, the record that holds it and its size as the results show it (NtfsStreamSize).
struct NtfsListedStream {
    std::string name;
    uint64_t record = 0;
    uint64_t size = 0;
};

// The named $DATA streams the base record's list places in extension records that still belong to the file (as
// CopyListedData checks them), each once, but for the volume's own ("$..."). Empty when there is no list or it
// cannot be read; a stream whose record cannot be read or holds another file now is left out.
std::vector<NtfsListedStream> ListListedStreams(ScanContext& ctx, int slot, std::span<const uint8_t> record);

// The extension record that holds the first piece of the named stream of a base record (fixed up), read into ext
// (the volume's record size, fixed up) when it still belongs to the file. False otherwise.
bool LoadListedStreamRecord(ScanContext& ctx, int slot, std::span<const uint8_t> record, const std::string& stream,
                            std::span<uint8_t> ext);

// Copies the unnamed $DATA of a base record (fixed up) that has an $ATTRIBUTE_LIST, its pieces read from the
// records the list names through the volume's MFT (ctx.g_allocTable's sector list). An extension record must
// still belong to the file: its base reference names the base record, and its sequence number is the one the
// list names (or one past it for a freed record of a deleted file). FAILED with the cause otherwise, or when the
// pieces do not join. size and delivered as for CopyRecordData.
WriteOutcome CopyListedData(ScanContext& ctx, int slot, std::span<const uint8_t> record, const ByteSink& sink,
                            uint64_t* size, uint64_t* delivered, std::string* why);
