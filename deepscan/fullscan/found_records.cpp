/*
 * Keeps the sweep's found lists under one byte budget: each Add first asks Reserve for the
 * record's size plus its pooled bytes, and appends only when that fits. Directory entries and
 * names go into shared pools, and each record keeps an offset and length into them. EntriesOf and
 * NameOf turn that pair back into a view, or an empty one when it lies outside the pool.
 */
#include "deepscan/fullscan/found_records.h"

#include <utility>

void InitFoundMftRecord(FoundMftRecord* record) {
    if (record) *record = FoundMftRecord{};
}

FoundMftRecord MftRecordOf(const MftRecordCopy& copy) {
    FoundMftRecord record;
    record.nameClass = MFT_NAME_MFT;
    record.clusterBytes = copy.clusterBytes;
    record.sector = copy.sector;
    record.recordNumber = copy.recordNumber;
    record.parent = copy.firstCluster;
    record.dataSize = copy.dataSize;
    record.recordBytes = uint16_t(copy.copyLength);
    return record;
}

bool FoundRecords::Reserve(uint64_t bytes) {
    // Once a reservation is refused, every later one is too, however small. The test cannot
    // overflow: budget 100, held 90, bytes 20 gives 90 > 80, refused.
    if (budgetReached_ || bytes > budget_ || held_ > budget_ - bytes) {
        budgetReached_ = true;
        return false;
    }
    held_ += bytes;
    return true;
}

bool FoundRecords::AddVolume(LostVolume volume) {
    if (!Reserve(sizeof(LostVolume))) return false;
    volumes.push_back(std::move(volume));
    return true;
}

bool FoundRecords::AddRun(std::vector<FoundDirRun>& list, FoundDirRun run, std::span<const uint8_t> entries) {
    if (!Reserve(sizeof(FoundDirRun) + entries.size())) return false;
    // The offset is taken before the insert, so it points at the run's first byte; the insert may
    // move the pool, so views from EntriesOf should not be held across it.
    run.entriesOffset = entryPool_.size();
    run.byteLength = uint32_t(entries.size());
    // Whole 32-byte entries only: 100 bytes give 3.
    run.entryCount = uint32_t(entries.size() / 32);
    entryPool_.insert(entryPool_.end(), entries.begin(), entries.end());
    list.push_back(run);
    return true;
}

bool FoundRecords::AddFatRun(FoundDirRun run, std::span<const uint8_t> entries) {
    return AddRun(fatRuns, run, entries);
}

bool FoundRecords::AddExfatRun(FoundDirRun run, std::span<const uint8_t> entries) {
    return AddRun(exfatRuns, run, entries);
}

bool FoundRecords::AddMftRecord(FoundMftRecord record, std::string_view name) {
    if (name.size() > UINT32_MAX || !Reserve(sizeof(FoundMftRecord) + name.size())) return false;
    record.nameOffset = namePool_.size();
    record.nameLength = uint32_t(name.size());
    namePool_.append(name);
    mftRecords.push_back(record);
    return true;
}

bool FoundRecords::AddMftCopy(const MftRecordCopy& copy) {
    if (!Reserve(sizeof(MftRecordCopy) + copy.copy.size())) return false;
    mftCopies.push_back(copy);
    return true;
}

std::span<const uint8_t> FoundRecords::EntriesOf(const FoundDirRun& run) const {
    if (run.entriesOffset > entryPool_.size() || run.byteLength > entryPool_.size() - run.entriesOffset) return {};
    return std::span<const uint8_t>(entryPool_).subspan(run.entriesOffset, run.byteLength);
}

std::string_view FoundRecords::NameOf(const FoundMftRecord& record) const {
    // Compared against the room left so that offset plus length cannot wrap.
    if (record.nameOffset > namePool_.size() || record.nameLength > namePool_.size() - record.nameOffset) return {};
    return std::string_view(namePool_).substr(record.nameOffset, record.nameLength);
}
