// The results page (wizard step 3): the results tree on the left; on the right the file list of the folder the
// tree has selected, above the preview area; two splitter bars between them. The user checks folders and files
// for recovery (in the tree or in the list), sorts the list by a column and clicks a file to preview it.
//
// Both views are thin models over the results store. The page gives the recovery the checked totals and, for a
// search, its checked rows. The preview itself belongs to the preview page; this page remembers the file the user
// chose (never a row number, which a sort changes) and asks for it through previewRequested.
#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/core/result_checks.h"
#include "app/core/ui_port.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"

class QFrame;
class QLabel;
class QModelIndex;
class QTreeView;
class CSplitterControl;
class FileListModel;
class PreView;
class ResultsTreeModel;

// The label of the results root: "Import Results:", "Drive %c:", "Partition %d:" or the scan's name.
std::string ResultsRootLabel(const ScanContext& ctx);

class ScanResult : public QWidget {
    Q_OBJECT
  public:
    // prompts asks the page's own questions. The page makes the results root in the store when there is none
    // and names it.
    ScanResult(ScanContext& ctx, ResultsStore& store, UiPort& prompts, QWidget* parent = nullptr);
    ~ScanResult() override;

    uint32_t RootNode() const { return root_; }

    // A worker is about to fill the store: the views let go of it until FillFileList.
    void BeginWorker();
    // After a scan or an import: the views show the store again, the root selected and its contents listed.
    void FillFileList();
    // Lists the sub-folders and files of node; a volume node (which holds no files) leaves the list as it was.
    void FillFileList(uint32_t node);
    void ClearFileList();
    // Empties the page for reuse: the list, and everything below the root in the store (the root stays).
    void ResetResults();

    // Why the scan shown is incomplete (a Full Scan's "Incomplete: ... ."), as a line above the tree and the list;
    // "" hides the line. A new scan, an import and ResetResults clear it.
    void SetIncompleteReason(const std::string& reason);
    QLabel* IncompleteLine() const { return incomplete_; }

    // The checked files: a search's checked rows while the list shows a search, else the tree's.
    CheckedTotals GetCheckedTotals() const;
    bool ShowsSearchResults() const;
    // Shows a search's files in the list (their checks are the list's own).
    void ShowSearchResults(const std::vector<FileRef>& files);
    std::vector<FileRef> CheckedSearchRows() const;

    // The file of the row last clicked, for the wizard's Preview; cleared by it.
    std::optional<FileRef> LastClicked() const { return lastClicked_; }
    void ClearLastClicked() { lastClicked_.reset(); }
    // The file being previewed; a resize or a splitter move previews this same file again.
    std::optional<FileRef> Previewed() const { return previewed_; }
    // Previews a file (a file of non-zero size): remembers it and asks the preview page for it.
    void PreviewFile(FileRef file);

    // Clicks on the list and the tree, as the views report them.
    void OnListClicked(const QModelIndex& index);
    void OnListDoubleClicked(const QModelIndex& index);
    void OnTreeCurrentChanged(const QModelIndex& current);

    QTreeView* Tree() const { return tree_; }
    QTreeView* FileList() const { return list_; }
    ResultsTreeModel* TreeModel() const { return treeModel_; }
    FileListModel* ListModel() const { return listModel_; }
    QFrame* PreviewArea() const { return preview_; }
    PreView* PreviewPage() const { return previewPage_; }
    CSplitterControl* VerticalSplitter() const { return vertBar_; }
    CSplitterControl* HorizontalSplitter() const { return horzBar_; }

  signals:
    void previewRequested(FileRef file);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void Layout();
    void SetColumnWidths();
    void OnVertSplitterMoved(int delta);
    void OnHorzSplitterMoved(int delta);

    ScanContext& ctx_;
    ResultsStore& store_;
    UiPort& prompts_;
    uint32_t root_ = 0;
    ResultsTreeModel* treeModel_;
    FileListModel* listModel_;
    QTreeView* tree_;
    QTreeView* list_;
    QFrame* preview_;
    QLabel* incomplete_;
    PreView* previewPage_;
    CSplitterControl* vertBar_;
    CSplitterControl* horzBar_;
    // Where the bars stand, as fractions of the page: the layout scales with the page.
    double splitX_;
    double splitY_;
    bool columnsSet_ = false;
    bool checkClick_ = false;  // the click just seen was on a row's check box
    bool askingSearch_ = false;
    std::optional<FileRef> lastClicked_;
    std::optional<FileRef> previewed_;
};
