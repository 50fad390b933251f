// The crash message: whatever ends the program unexpectedly (an exception nothing caught, on any thread, or a
// fatal signal) shows "Kavro have an exception happenned,please contact us for free support,email:" with the
// support address, and ends the process with CRASH_EXIT_STATUS. It is shown by a fresh copy of the program
// (messageProgram run with CRASH_MESSAGE_ARGUMENT), since a crashed process cannot be trusted to draw a window.
#pragma once

#include <QApplication>
#include <string>

constexpr int CRASH_EXIT_STATUS = 70;
constexpr const char* CRASH_MESSAGE_ARGUMENT = "--kavro-crash-message";

// The support address: the setting "Settings/SupportAddress" of "Kavro Zodevura", or the neutral default.
std::string SupportAddress();
std::string CrashMessageText(const std::string& supportAddress);

// Prepares the message and installs the handlers: std::terminate and the fatal signals. messageProgram is the
// program that shows the message (empty: the message goes to stderr only).
void InstallCrashHandlers(const std::string& supportAddress, const std::string& messageProgram);
// Writes the message (and detail) to stderr, has the message shown, and ends the process. Safe in a signal handler.
[[noreturn]] void ReportCrashAndExit(const char* detail);
// The message box of the message program; returns its exit status.
int ShowCrashMessage();

// The application object of the event loop: an exception that escapes an event handler is a crash.
class KavroApplication : public QApplication {
  public:
    KavroApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};
