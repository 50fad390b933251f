// Compound files measured by their FAT and named by the streams of their root: LibreOffice's documents as it
// writes them, files built here for the layouts it does not write (4096-byte sectors, a DIFAT chain), and crafted
// headers that must come out with no size and no endless walk.
#include "deepscan/formats/compound_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "deepscan/identify.h"
#include "platform/bytes.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint32_t FREE = 0xFFFFFFFF, END = 0xFFFFFFFE, FAT_MARK = 0xFFFFFFFD, DIFAT_MARK = 0xFFFFFFFC;

CompoundFileExtent Measure(const std::vector<uint8_t>& file, uint64_t limit = 0, bool readable = true) {
    if (limit == 0) limit = file.size();
    auto read = [&](uint64_t offset, std::span<uint8_t> out) {
        if (!readable || offset > file.size() || file.size() - offset < out.size()) return false;
        std::memcpy(out.data(), file.data() + offset, out.size());
        return true;
    };
    return MeasureCompoundFile(std::span<const uint8_t>(file.data(), std::min<size_t>(file.size(), 4096)), limit, read);
}

// A compound file built sector by sector: the FAT sectors first, then the directory, then data sectors up to
// `sectors`; the FAT lists the FAT sectors, the directory's one-sector chain and every data sector as used.
struct Built {
    uint32_t shift = 9;
    uint32_t fatSectors = 1;
    uint32_t sectors = 8;  // sectors after the header, all in use
    std::vector<std::pair<std::string, uint8_t>> rootChildren = {{"WordDocument", 2}};

    std::vector<uint8_t> Make() const {
        const uint32_t bytes = 1u << shift, per = bytes / 4;
        const uint32_t difatSectors = fatSectors > 109 ? (fatSectors - 109 + per - 2) / (per - 1) : 0;
        // Sector numbers: FAT sectors 0.., DIFAT sectors after them, then the directory.
        const uint32_t dir = fatSectors + difatSectors;
        std::vector<uint8_t> f(size_t(sectors + 1) * bytes, 0);
        std::memcpy(f.data(), COMPOUND_FILE_SIGNATURE, 8);
        PutLe16(&f[0x1A], shift == 9 ? 3 : 4);
        PutLe16(&f[0x1C], 0xFFFE);
        PutLe16(&f[0x1E], uint16_t(shift));
        PutLe32(&f[0x2C], fatSectors);
        PutLe32(&f[0x30], dir);
        PutLe32(&f[0x3C], END);
        PutLe32(&f[0x44], difatSectors ? fatSectors : END);
        PutLe32(&f[0x48], difatSectors);
        std::vector<uint32_t> fat(size_t(fatSectors) * per, FREE);
        for (uint32_t s = 0; s < sectors; ++s) fat[s] = s + 1 == sectors ? END : s + 1;
        for (uint32_t k = 0; k < fatSectors; ++k) {
            fat[k] = FAT_MARK;
            if (k < 109) {
                PutLe32(&f[0x4C + 4 * k], k);
            } else {
                const uint32_t j = k - 109, hop = j / (per - 1);
                PutLe32(&f[size_t(fatSectors + hop + 1) * bytes + 4 * (j % (per - 1))], k);
            }
        }
        for (uint32_t k = fatSectors < 109 ? fatSectors : 109; k < 109; ++k) PutLe32(&f[0x4C + 4 * k], FREE);
        for (uint32_t h = 0; h < difatSectors; ++h) {
            fat[fatSectors + h] = DIFAT_MARK;
            uint8_t* d = &f[size_t(fatSectors + h + 1) * bytes];
            for (uint32_t i = 0; i < per - 1; ++i)
                if (109 + h * (per - 1) + i >= fatSectors) PutLe32(d + 4 * i, FREE);
            PutLe32(d + 4 * (per - 1), h + 1 < difatSectors ? fatSectors + h + 1 : END);
        }
        fat[dir] = END;
        for (size_t i = 0; i < fat.size(); ++i) {
            const size_t at = size_t(i / per + 1) * bytes + 4 * (i % per);
            if (at + 4 <= f.size()) PutLe32(&f[at], fat[i]);
        }
        // The directory: the root, then its children as a chain of right siblings.
        uint8_t* d = &f[size_t(dir + 1) * bytes];
        auto entry = [&](uint32_t i, const std::string& name, uint8_t type, uint32_t right, uint32_t child) {
            uint8_t* e = d + 128 * i;
            for (size_t c = 0; c < name.size(); ++c) PutLe16(e + 2 * c, uint8_t(name[c]));
            PutLe16(e + 0x40, uint16_t(2 * (name.size() + 1)));
            e[0x42] = type;
            PutLe32(e + 0x44, FREE);
            PutLe32(e + 0x48, right);
            PutLe32(e + 0x4C, child);
        };
        entry(0, "Root Entry", 5, FREE, rootChildren.empty() ? FREE : 1);
        for (uint32_t i = 0; i < rootChildren.size(); ++i)
            entry(i + 1, rootChildren[i].first, rootChildren[i].second, i + 1 < rootChildren.size() ? i + 2 : FREE,
                  FREE);
        return f;
    }
};

TEST(CompoundFile, LibreOfficeDocumentsComeOutWholeAndNamed) {
    const struct {
        const char* file;
        const char* code;
    } cases[] = {
        {"recognition/letter.doc", "doc"},
        {"recognition/sheet.xls", "xls"},
        {"office/lo.doc", "doc"},
        {"office/lo.xls", "xls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> file = ReadWholeFile(FixtureSourcePath(c.file));
        ASSERT_FALSE(file.empty());
        const CompoundFileExtent e = Measure(file);
        EXPECT_EQ(e.size, file.size());
        EXPECT_EQ(FileTypeCodeText(e.code), c.code);
        // The same file followed by other bytes: still its own length.
        std::vector<uint8_t> longer = file;
        longer.resize(file.size() + 8192, 0x5A);
        EXPECT_EQ(Measure(longer).size, file.size());
    }
    // slides.ppt is cut to 16 KiB: the FAT sectors its header lists lie beyond, so no size.
    EXPECT_EQ(Measure(ReadWholeFile(FixtureSourcePath("recognition/slides.ppt"))).size, 0u);
}

TEST(CompoundFile, BuiltLayouts) {
    struct Case {
        const char* what;
        Built built;
        const char* code;
    };
    Built fourK;
    fourK.shift = 12;
    fourK.rootChildren = {{"Current User", 2}, {"PowerPoint Document", 2}};
    Built difat;  // 111 FAT sectors: the last two listed in a DIFAT sector
    difat.fatSectors = 111;
    difat.sectors = 110 * 128 + 5;
    difat.rootChildren = {{"Workbook", 2}};
    Built book;
    book.rootChildren = {{"Book", 2}};
    Built embedded;  // a Workbook stream inside a storage does not name the file
    embedded.rootChildren = {{"ObjectPool", 1}};
    Built wordFirst;
    wordFirst.rootChildren = {{"Workbook", 2}, {"WordDocument", 2}};
    Built none;
    none.rootChildren = {};
    const Case cases[] = {
        {"4096-byte sectors", fourK, "ppt"}, {"DIFAT", difat, "xls"},         {"Book", book, "xls"},
        {"embedded", embedded, ""},          {"Word wins", wordFirst, "doc"}, {"empty root", none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = c.built.Make();
        const CompoundFileExtent e = Measure(file);
        EXPECT_EQ(e.size, file.size());
        EXPECT_EQ(FileTypeCodeText(e.code), c.code);
    }
}

TEST(CompoundFile, CraftedHeadersGiveNoSize) {
    const std::vector<uint8_t> good = Built().Make();
    ASSERT_EQ(Measure(good).size, good.size());
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        bool byte16;
    } const cases[] = {
        {"sector shift 10", 0x1E, 10, true},
        {"no FAT sectors", 0x2C, 0, false},
        {"FAT sectors beyond the limit", 0x2C, 0xFFFFFFFF, false},
        {"a FAT sector that does not mark itself", 0x200, 5, false},
        {"a FAT sector past the file", 0x4C, 0x7FFFFFF0, false},
        {"a marker as FAT sector", 0x4C, END, false},
        {"a directory past the last sector in use", 0x30, 100, false},
        {"no signature", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = good;
        if (c.byte16)
            PutLe16(&file[c.at], uint16_t(c.value));
        else
            PutLe32(&file[c.at], c.value);
        EXPECT_EQ(Measure(file).size, 0u);
    }
    // A file that would end past the limit, and a reader that fails.
    EXPECT_EQ(Measure(good, good.size() - 512).size, 0u);
    EXPECT_EQ(Measure(good, 0, false).size, 0u);
    // A directory whose entries point at each other and whose chain loops: the walk ends, the size stands.
    std::vector<uint8_t> looped = good;
    const uint32_t dir = Le32(&looped[0x30]);
    PutLe32(&looped[512 + 4 * dir], dir);  // the directory's chain points at itself
    uint8_t* child = &looped[size_t(dir + 1) * 512 + 128];
    PutLe32(child + 0x44, 1);
    PutLe32(child + 0x48, 0);
    const CompoundFileExtent e = Measure(looped);
    EXPECT_EQ(e.size, looped.size());
    EXPECT_EQ(FileTypeCodeText(e.code), "doc");
}

}  // namespace
