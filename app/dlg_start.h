// The start page (wizard step 1): the four scan modes as picture buttons and a text that describes the mode
// under the cursor. A click on a mode sets the scan mode and asks the wizard to go on (wizardNext, queued). From
// the keyboard, Tab moves the focus (shown on the button) from mode to mode and Enter starts the focused one.
#pragma once

#include <QLabel>
#include <QRect>
#include <QWidget>

#include "engine/scan_context.h"

class CMyBitmapButton;

class DlgStart : public QWidget {
    Q_OBJECT
  public:
    enum ButtonId { ID_UNDELETE = 1003, ID_FULL_SCAN = 1004, ID_UNFORMAT = 1005, ID_RECOVER_PARTITION = 1086 };

    DlgStart(ScanContext& ctx, QWidget* parent = nullptr);

    CMyBitmapButton* Button(int id) const;
    QLabel* Description() const { return description_; }  // 1118
    int ShownButton() const { return shownButton_; }

    void OnUndeleteQuick();
    void OnUnformatQuick();
    void OnFullScan();
    void OnRecoverPartitionQuick();
    // Gives the keyboard focus to the first mode, Undelete Quick.
    void FocusFirstMode();

  signals:
    // The wizard's Next step; connect it queued, as the message it stands for is posted.
    void wizardNext();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void DriveMode(uint8_t submode);
    void OnButtonHover();
    // Moves a control with the page over the previous client rectangle: type 4 keeps its size and moves its
    // centre in proportion, type 9 scales it. Returns 0, or -1 when nothing can move.
    int LayoutButtons(QWidget* control, int type, int cx, int cy);

    ScanContext& ctx_;
    QRect previousClient_;
    CMyBitmapButton* undelete_;
    CMyBitmapButton* unformat_;
    CMyBitmapButton* fullScan_;
    CMyBitmapButton* recoverPartition_;
    QLabel* description_;
    int shownButton_ = 0;
};
