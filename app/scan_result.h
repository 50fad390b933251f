// The results page (wizard step 3), as a frame: the results tree's nodes and the file list's columns. The page
// with the tree and list models over the results store takes its place with the same interface.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "app/core/ui_port.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"

class QTreeWidget;

// The label of the results root: "Import Results:", "Drive %c:", "Partition %d:" or the scan's name.
std::string ResultsRootLabel(const ScanContext& ctx);

class ScanResult : public QWidget {
    Q_OBJECT
public:
    // Makes the results root in the store when there is none, and names it.
    ScanResult(ScanContext& ctx, ResultsStore& store, UiPort& prompts, QWidget* parent = nullptr);

    uint32_t RootNode() const { return root_; }
    // A worker is about to fill the store: the page lets go of it until FillFileList.
    void BeginWorker();
    // After a scan: shows what the store holds.
    void FillFileList();
    // Empties the page for reuse: everything below the root in the store goes (the root stays).
    void ResetResults();
    std::optional<FileRef> LastClicked() const { return lastClicked_; }
    void ClearLastClicked() { lastClicked_.reset(); }

    QTreeWidget* Tree() const { return tree_; }
    QTreeWidget* FileList() const { return list_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    ScanContext& ctx_;
    ResultsStore& store_;
    uint32_t root_ = 0;
    std::optional<FileRef> lastClicked_;
    QTreeWidget* tree_;
    QTreeWidget* list_;
};
