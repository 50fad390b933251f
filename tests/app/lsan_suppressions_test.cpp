// Leaks the sanitizer must not blame on us: fontconfig keeps a cache it never frees, and Qt's font database
// holds on to it until the process ends. (Read by LeakSanitizer in the sanitizer build of the GUI tests.)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
