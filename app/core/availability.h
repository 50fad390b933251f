// Which features of the wizard and the headless driver are built. A feature that is not built yet says so in one
// message when the user asks for it, or its button is disabled, so no mode runs and silently finds nothing.
//
// One row per feature in availability.cpp: the change that builds a feature flips its row and nothing else.
#pragma once

#include <string>

enum class Feature {
    FULL_SCAN,           // the Full Scan mode's sweep of a whole disk
    UNFORMAT_QUICK,      // the rebuild of a formatted volume
    PARTITION_SEARCH,    // Recover Partition Quick's search for lost partitions (Find Partition)
    FREE_SPACE_BY_TYPE,  // the "Scan free space by file types" box: carving free space by content
    SEARCH,              // the find-file search of the results
    PREVIEW,             // the preview of a file of the results
    EXPORT,              // writing scan results to a file
    IMPORT,              // reading scan results from a file
};

// The set of built features. The wizard keeps one; tests of flows that are not built yet may mark them built.
class FeatureSet {
  public:
    // The features as built in this version.
    static FeatureSet Built();
    // Every feature marked built (tests of the flows the unbuilt features will take).
    static FeatureSet All();

    bool Has(Feature f) const { return (bits_ >> unsigned(f)) & 1u; }
    void Set(Feature f, bool built) { bits_ = built ? bits_ | (1u << unsigned(f)) : bits_ & ~(1u << unsigned(f)); }

  private:
    unsigned bits_ = 0;
};

// The feature's name as the wizard shows it ("Full Scan").
const char* FeatureName(Feature f);
// The one sentence shown when a feature that is not built is asked for.
std::string NotAvailableMessage(Feature f);
