#include "app/help_window.h"

#include <QPointer>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "app/widgets/artwork.h"

// The help page is compiled into the GUI library, a static library: its resources are registered by hand, or
// the linker would leave them out.
static void RegisterHelpResources() {
    static bool done = [] {
        Q_INIT_RESOURCE(kavro);
        return true;
    }();
    (void)done;
}

HelpWindow::HelpWindow(QWidget* parent) : QDialog(parent) {
    RegisterHelpResources();
    setWindowTitle(QStringLiteral("Kavro Help"));
    setWindowIcon(AppIcon());
    browser_ = new QTextBrowser(this);
    browser_->setOpenExternalLinks(false);
    browser_->document()->setDocumentMargin(18);
    browser_->setSource(QUrl(QStringLiteral("qrc:/help/index.html")));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(browser_);
    resize(640, 560);
}

HelpWindow* ShowHelp(QWidget* parent) {
    static QPointer<HelpWindow> window;
    if (!window) {
        window = new HelpWindow(parent);
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}
