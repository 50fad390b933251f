// Results stores built by hand for the results page tests, and a model tester in fatal mode.
#pragma once

#include <QAbstractItemModelTester>
#include <memory>
#include <string>

#include "engine/results/results_store.h"
#include "engine/scan_context.h"

inline FileRecord ResultRecord(uint8_t kind, const std::string& name, uint64_t size = 0) {
    FileRecord r;
    r.kind = kind;
    r.name = name;
    r.size = size;
    return r;
}

inline uint32_t AddFolder(ResultsStore& store, ScanContext& ctx, uint32_t parent, const std::string& name) {
    return InsertResultRecord(store, ctx, parent, ResultRecord(KIND_FOLDER, name), false).node;
}

// Inserts count files "<prefix>0".."<prefix>count-1" of sizes base, base + 1, ...; entry 0 is the last one.
inline void AddFiles(ResultsStore& store, ScanContext& ctx, uint32_t folder, const std::string& prefix, uint32_t count,
                     uint64_t base = 100) {
    for (uint32_t i = 0; i < count; ++i)
        InsertResultRecord(store, ctx, folder, ResultRecord(KIND_FILE, prefix + std::to_string(i), base + i), false);
}

inline std::unique_ptr<QAbstractItemModelTester> FatalTester(QAbstractItemModel* model) {
    return std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
}
