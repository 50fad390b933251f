#include "platform/safe_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/fixtures.h"

namespace {

TEST(SafeName, TurnsHostileNamesIntoOneComponent) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"report.doc", "report.doc"},
        {"../escape", ".._escape"},
        {"a/b", "a_b"},
        {"a\\b", "a_b"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"tab\there", "tab_here"},
        {"", "_"},
        {".", "_."},
        {"..", "_.."},
    };
    for (const Case& c : cases) EXPECT_EQ(SafeNameComponent(c.in), c.out) << c.in;
}

TEST(SafeName, CutsLongNamesOnACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 200; ++i) name += "\xC3\xA9";  // 400 bytes of 'é'
    std::string safe = SafeNameComponent(name);
    EXPECT_LE(safe.size(), MAX_NAME_BYTES);
    EXPECT_EQ(safe.size() % 2, 0u);
    EXPECT_EQ(std::string(300, 'x').substr(0, 255), SafeNameComponent(std::string(300, 'x')));
}

TEST(OutputDir, NeverWritesOutsideItsFolder) {
    std::string root = MakeTempDir();
    std::string target = root + "/target";
    std::string outside = root + "/outside";
    mkdir(target.c_str(), 0777);
    mkdir(outside.c_str(), 0777);
    symlink(outside.c_str(), (target + "/planted").c_str());
    symlink((outside + "/victim").c_str(), (target + "/victim").c_str());

    auto dir = OutputDir::Open(target);
    ASSERT_TRUE(dir);
    for (const char* name : {"../outside/x", "/etc/passwd", "..", "."}) {
        OutputFile f = dir->CreateNew(name);
        ASSERT_TRUE(f.IsOpen()) << name;
        EXPECT_TRUE(f.Write("x", 1));
        EXPECT_TRUE(f.Close());
    }
    // A planted symlink is a clash, never a place to write: not as a folder, not as a file, not overwritten.
    EXPECT_FALSE(dir->MakeFolder("planted"));
    EXPECT_EQ(dir->Probe("victim"), OutputDir::Entry::OTHER);
    EXPECT_FALSE(dir->CreateNew("victim").IsOpen());
    EXPECT_FALSE(dir->Overwrite("victim").IsOpen());
    mkfifo((target + "/fifo").c_str(), 0666);
    EXPECT_FALSE(dir->Overwrite("fifo").IsOpen());

    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_FALSE(std::filesystem::exists(outside + "/victim"));
}

TEST(OutputDir, CreatesFoldersAndOverwritesOnlyRegularFiles) {
    auto dir = OutputDir::Open(MakeTempDir());
    ASSERT_TRUE(dir);
    auto sub = dir->MakeFolder("sub");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(dir->MakeFolder("sub"));  // an existing folder is reused
    OutputFile f = sub->CreateNew("a.txt");
    ASSERT_TRUE(f.Write("hello", 5));
    f.Close();
    EXPECT_FALSE(sub->CreateNew("a.txt").IsOpen());
    EXPECT_EQ(sub->Probe("a.txt"), OutputDir::Entry::REGULAR_FILE);
    OutputFile again = sub->Overwrite("a.txt");
    ASSERT_TRUE(again.IsOpen());
    struct stat st {};
    fstat(again.Descriptor(), &st);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(dir->FreeBytes().has_value());
}

// A write into a full file system names its cause and marks the file as without room; another failure does not.
TEST(OutputFile, AFullFileSystemIsTold) {
    OutputFile full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.IsOpen());
    EXPECT_FALSE(full.Write("data", 4));
    EXPECT_EQ(full.Failure(), "No 28 (No space left on device)");
    EXPECT_TRUE(full.NoRoom());
    OutputFile readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(readOnly.Write("data", 4));
    EXPECT_EQ(readOnly.Failure(), ErrnoReason(EBADF));
    EXPECT_FALSE(readOnly.NoRoom());
    OutputFile moved = std::move(full);
    EXPECT_TRUE(moved.NoRoom());
}

}  // namespace
