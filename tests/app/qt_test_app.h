// The application object of the GUI tests, and running what has been posted.
#pragma once

#include <QApplication>
#include <QCoreApplication>

// The one QApplication of the test program (offscreen), made on first use.
inline QApplication& TestApp() {
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs whatever has been posted (the mode buttons post the wizard's Next).
inline void RunPosted() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}
