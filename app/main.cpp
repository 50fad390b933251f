// Kavro: the wizard program.
#include <unistd.h>

#include <cstring>

#include "app/Kavro.h"
#include "app/kavro_application.h"

int main(int argc, char** argv) {
    // The crash message is shown by a fresh copy of the program.
    if (argc == 2 && std::strcmp(argv[1], CRASH_MESSAGE_ARGUMENT) == 0) {
        QApplication app(argc, argv);
        return ShowCrashMessage();
    }
    char self[1024] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    InstallCrashHandlers(SupportAddress(), n > 0 ? std::string(self, size_t(n)) : std::string());

    KavroApplication qapp(argc, argv);
    CKavroApp app;
    if (!app.InitInstance()) return 1;
    return app.Run();
}
