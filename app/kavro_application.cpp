/*
 * Turns any unexpected end of the program into one crash report. InstallCrashHandlers fills two
 * fixed buffers with the message and the program that shows it, then routes std::terminate and
 * five fatal signals to handlers that only pick a detail text. Those handlers, and
 * KavroApplication::notify for exceptions that escape an event handler, all end in
 * ReportCrashAndExit. It writes the message to stderr, runs the message program and waits for it,
 * then exits with CRASH_EXIT_STATUS. ShowCrashMessage builds the same text afresh from the
 * settings for that run.
 */
#include "app/kavro_application.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QMessageBox>
#include <QSettings>
#include <cstring>
#include <exception>

#include "app/wizard_texts.h"

namespace {

// Prepared before anything can go wrong, so that the handlers only copy bytes.
char g_message[512];
char g_program[1024];

// Loops because write may take only part of the text; a failed or zero-byte write gives up rather
// than spin.
void WriteAll(const char* text) {
    size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = write(STDERR_FILENO, text, len);
        if (n <= 0) return;
        text += n;
        len -= size_t(n);
    }
}

void OnTerminate() {
    const char* detail = "unhandled exception";
    // Static so the pointer handed on stays valid; thread_local so two threads terminating
    // together never share it. A thrown value that is not a std::exception keeps the generic
    // detail.
    static thread_local char buf[256];
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::snprintf(buf, sizeof buf, "unhandled exception: %s", ex.what());
            detail = buf;
        } catch (...) {
        }
    }
    ReportCrashAndExit(detail);
}

void OnFatalSignal(int sig) {
    const char* detail = "fatal signal";
    switch (sig) {
        case SIGSEGV:
            detail = "segmentation fault";
            break;
        case SIGBUS:
            detail = "bus error";
            break;
        case SIGFPE:
            detail = "arithmetic exception";
            break;
        case SIGILL:
            detail = "illegal instruction";
            break;
        case SIGABRT:
            detail = "abort";
            break;
        default:
            break;
    }
    ReportCrashAndExit(detail);
}

}  // namespace

std::string SupportAddress() {
    QSettings settings(QStringLiteral("Kavro Zodevura"), QStringLiteral("Kavro"));
    QString address = settings.value(QStringLiteral("Settings/SupportAddress")).toString().trimmed();
    // An address of only blanks counts as unset, so the built-in default is used.
    if (address.isEmpty()) return texts::DEFAULT_SUPPORT_ADDRESS;
    return address.toStdString();
}

std::string CrashMessageText(const std::string& supportAddress) {
    return "Kavro have an exception happenned,please contact us for free support,email:" + supportAddress + " !";
}

void InstallCrashHandlers(const std::string& supportAddress, const std::string& messageProgram) {
    // snprintf truncates to the buffer, so an overlong address is cut to fit instead of
    // overflowing.
    std::snprintf(g_message, sizeof g_message, "%s", CrashMessageText(supportAddress).c_str());
    std::snprintf(g_program, sizeof g_program, "%s", messageProgram.c_str());
    std::set_terminate(OnTerminate);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    // Once in the handler, a second fault of the same kind ends the process at once.
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

void ReportCrashAndExit(const char* detail) {
    static volatile sig_atomic_t reporting = 0;
    // A second crash while reporting, on this or another thread, skips the report and exits at
    // once.
    if (reporting) _exit(CRASH_EXIT_STATUS);
    reporting = 1;
    // Reached only when the handlers were never installed, so the default address is used.
    if (g_message[0] == '\0')
        std::snprintf(g_message, sizeof g_message, "%s", CrashMessageText(texts::DEFAULT_SUPPORT_ADDRESS).c_str());
    WriteAll(g_message);
    WriteAll(" (");
    WriteAll(detail ? detail : "");
    WriteAll(")\n");
    if (g_program[0] != '\0') {
        pid_t child = fork();
        if (child == 0) {
            char* argv[] = {g_program, const_cast<char*>(CRASH_MESSAGE_ARGUMENT), nullptr};
            execv(g_program, argv);
            // Reached only when execv fails; _exit keeps the child from running the parent's
            // cleanup.
            _exit(127);
        }
        // Waiting keeps the process, and its exit status, until the message window is closed; a
        // failed fork (-1) goes straight to exit.
        if (child > 0) {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    _exit(CRASH_EXIT_STATUS);
}

int ShowCrashMessage() {
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(texts::APP_TITLE),
                    QString::fromStdString(CrashMessageText(SupportAddress())), QMessageBox::Ok);
    box.exec();
    // The status is 0 whichever way the box is closed.
    return 0;
}

bool KavroApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "unhandled exception: %s", e.what());
        ReportCrashAndExit(buf);
    } catch (...) {
        ReportCrashAndExit("unhandled exception");
    }
}
