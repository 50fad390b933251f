// One run of the headless driver as recover_image makes it, for the tests that drive it in process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/headless.h"
#include "app/core/scripted_ui_port.h"
#include "platform/device_catalog.h"
#include "tests/support/fixtures.h"

// The rows of files counted failed because clusters they were read from belong to other files now.
inline size_t OverwrittenRows(const HeadlessRow& row) {
    size_t n = 0;
    for (const std::string& line : row.problemRows) n += line.find(" Error (overwritten: ") != std::string::npos;
    return n;
}

// A fresh output folder, the prompts answered by a scripted port, and what the run reports: its rows, what each
// partition search found, and why it could not run.
struct HeadlessRun {
    std::string out = MakeTempDir();
    ScriptedUiPort ui;
    std::vector<HeadlessRow> rows;
    std::vector<HeadlessSearch> searches;
    std::string error;

    // Undelete, Recover Partition Quick or Full Scan, as options.submode says.
    bool DriveScan(const DeviceCatalog& catalog, const HeadlessOptions& options = {}) {
        return RunHeadlessDriveScan(catalog, out, options, ui, &rows, &error, &searches);
    }
    bool Unformat(const DeviceCatalog& catalog, const HeadlessOptions& options = {}) {
        return RunHeadlessUnformat(catalog, out, options, ui, &rows, &error);
    }

    // One row, whose scan said `line` of why its result is empty or partial, through the port as well, and an exit
    // status that says the run failed.
    void ExpectOneIncompleteRow(const std::string& line) const {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].incomplete, line);
        EXPECT_EQ(ui.Count("message " + line), 1u);
        EXPECT_EQ(HeadlessExitStatus(rows), EXIT_SOME_FAILED);
    }
};
