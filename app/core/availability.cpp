/*
 * Maps each Feature to the name the wizard shows and whether it is built, through one constant
 * table that every function here walks. Built() and All() fill a FeatureSet's bits from that
 * table, and FeatureName and NotAvailableMessage find a feature's row by searching it.
 */
#include "app/core/availability.h"

namespace {

struct FeatureRow {
    Feature feature;
    const char* name;
    bool built;
};

// One row per feature; a feature's own change sets its built flag.
constexpr FeatureRow FEATURES[] = {
    {Feature::FULL_SCAN, "Full Scan", true},
    {Feature::UNFORMAT_QUICK, "Unformat Quick", true},
    {Feature::PARTITION_SEARCH, "The search for lost partitions of Recover Partition Quick", true},
    {Feature::FREE_SPACE_BY_TYPE, "Scanning free space by file types", true},
    {Feature::SEARCH, "Search", true},
    {Feature::PREVIEW, "Preview", true},
    {Feature::EXPORT, "Export", true},
    {Feature::IMPORT, "Import scan results", true},
};

// A linear search over the table; a feature without a row gives null, which FeatureName turns into
// the fallback name.
const FeatureRow* RowOf(Feature f) {
    for (const FeatureRow& row : FEATURES)
        if (row.feature == f) return &row;
    return nullptr;
}

}  // namespace

FeatureSet FeatureSet::Built() {
    FeatureSet set;
    // A feature with no row stays unset, since a new set starts with every bit clear.
    for (const FeatureRow& row : FEATURES) set.Set(row.feature, row.built);
    return set;
}

FeatureSet FeatureSet::All() {
    FeatureSet set;
    for (const FeatureRow& row : FEATURES) set.Set(row.feature, true);
    return set;
}

const char* FeatureName(Feature f) {
    const FeatureRow* row = RowOf(f);
    return row ? row->name : "This feature";
}

std::string NotAvailableMessage(Feature f) {
    return std::string(FeatureName(f)) + " is not available yet in this version of Kavro.";
}
