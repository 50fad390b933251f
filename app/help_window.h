// The local help page, shown in a window of its own. Home, the home-page link and Help all open it.
#pragma once

#include <QDialog>

class QTextBrowser;

class HelpWindow : public QDialog {
    Q_OBJECT
  public:
    explicit HelpWindow(QWidget* parent = nullptr);
    QTextBrowser* Browser() const { return browser_; }

  private:
    QTextBrowser* browser_;
};

// Shows the help window (one for the whole program), raising it when it is already open.
HelpWindow* ShowHelp(QWidget* parent);
