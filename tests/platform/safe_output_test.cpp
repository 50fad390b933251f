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

bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Linux holds at most 255 bytes in a name; NTFS and FAT32 hold 255 UTF-16 units, up to three times as many bytes.
TEST(SafeName, CutsLongNamesInTheStemAndKeepsTheExtension) {
    std::string accented;
    for (int i = 0; i < 120; ++i) accented += "\xE1\xBB\x87";  // U+1EC7: 120 characters, 360 bytes
    struct Case {
        std::string in;
        std::string ending;  // what the safe name ends with
        const char* why;
    } cases[] = {
        {accented + ".docx", ".docx", "an NTFS name of 120 accented characters"},
        {accented + "1.txt", ".txt", "a FAT32 long name of 124 units"},
        {std::string(300, 'x'), "", "no extension: the stem is the whole name"},
        {std::string(280, 'x') + "." + std::string(20, 'y'), "", "a part after the last dot too long to be one"},
        {std::string(250, 'x') + ".tar.gz", ".gz", "the extension is what follows the last dot"},
        {accented + "\nname/.txt", ".txt", "characters made safe first"},
    };
    for (const Case& c : cases) {
        const std::string safe = SafeNameComponent(c.in);
        EXPECT_LE(safe.size(), MAX_NAME_BYTES) << c.why;
        EXPECT_GE(safe.size(), MAX_NAME_BYTES - 3) << c.why << ": only a split character's bytes are left unused";
        EXPECT_TRUE(ValidUtf8(safe)) << c.why;
        EXPECT_EQ(safe.substr(safe.size() - c.ending.size()), c.ending) << c.why;
        // The stem is the name's own start, marked as cut.
        const size_t mark = safe.size() - c.ending.size() - 9;
        EXPECT_EQ(safe[mark], '~') << c.why;
        EXPECT_EQ(safe.substr(0, mark), SafeNameComponent(c.in.substr(0, mark))) << c.why;
        EXPECT_EQ(SafeNameComponent(c.in), safe) << c.why << ": the same name gives the same safe name";
        EXPECT_EQ(SafeNameComponent(safe), safe) << c.why << ": a safe name stays as it is";
    }
    // Names that differ only in the part cut off stay apart.
    EXPECT_NE(SafeNameComponent(accented + "1.txt"), SafeNameComponent(accented + "2.txt"));
    // Up to the limit nothing changes.
    EXPECT_EQ(SafeNameComponent(std::string(255, 'x')), std::string(255, 'x'));
    EXPECT_EQ(SafeNameComponent(std::string(256, 'x')).size(), 255u);
    // A suffix fits after the cut name, which keeps its own extension.
    const std::string kept = SuffixedName(accented + ".txt", ".incomplete");
    EXPECT_LE(kept.size(), MAX_NAME_BYTES);
    EXPECT_EQ(kept.substr(kept.size() - 15), ".txt.incomplete");
    EXPECT_TRUE(ValidUtf8(kept));
    EXPECT_EQ(SuffixedName("a.txt", ".incomplete"), "a.txt.incomplete");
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
