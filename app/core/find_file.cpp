#include "app/core/find_file.h"

#include <algorithm>
#include <array>

namespace {

// The years a Windows system time can hold; a date value outside them does not convert.
constexpr int64_t FIRST_YEAR = 1601;
constexpr int64_t LAST_YEAR = 30827;
// A name longer than this is lowered on the heap; shorter ones in a buffer on the stack.
constexpr size_t NAME_BUFFER = 256;

bool IsLeapYear(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int64_t year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : DAYS[month - 1];
}

// Lowers name into out (out has room for name.size() bytes). Two-byte UTF-8 capitals whose small letter is also
// two bytes are lowered; nothing else changes length, so positions stay where they were.
void LowerInto(std::string_view name, char* out) {
    const size_t n = name.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = uint8_t(name[i]);
        if (c < 0x80) {
            out[i] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
            continue;
        }
        if ((c & 0xE0) == 0xC0 && i + 1 < n && (uint8_t(name[i + 1]) & 0xC0) == 0x80) {
            uint32_t cp = (uint32_t(c & 0x1F) << 6) | (uint8_t(name[i + 1]) & 0x3F);
            if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ||     // Latin-1 capitals, not the multiplication sign
                (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||  // Greek capitals (no final-sigma capital)
                (cp >= 0x410 && cp <= 0x42F))                   // Cyrillic А..Я
                cp += 0x20;
            else if (cp >= 0x400 && cp <= 0x40F)  // Cyrillic Ѐ..Џ
                cp += 0x50;
            out[i] = char(0xC0 | (cp >> 6));
            out[i + 1] = char(0x80 | (cp & 0x3F));
            ++i;
            continue;
        }
        out[i] = char(c);
    }
}

bool NameMatches(std::string_view wanted, std::string_view name) {
    if (name.size() < wanted.size()) return false;
    std::array<char, NAME_BUFFER> local;
    std::string heap;
    char* buf = local.data();
    if (name.size() > local.size()) {
        heap.resize(name.size());
        buf = heap.data();
    }
    LowerInto(name, buf);
    return std::string_view(buf, name.size()).find(wanted) != std::string_view::npos;
}

}  // namespace

int ComparePackedTime(const PackedTime& a, const PackedTime& b) {
    const uint32_t ka[] = {uint32_t(a.year), a.month, a.day, a.hour, a.minute, a.second};
    const uint32_t kb[] = {uint32_t(b.year), b.month, b.day, b.hour, b.minute, b.second};
    for (size_t i = 0; i < std::size(ka); ++i)
        if (ka[i] != kb[i]) return ka[i] < kb[i] ? -1 : 1;
    return 0;
}

int ComparePackedTimeOrder(const PackedTime& a, const PackedTime& b, bool ascending) {
    const int c = ComparePackedTime(a, b);
    return ascending ? c : -c;
}

PackedTime CivilTimeToPackedTime(int64_t year, int month, int day, int hour, int minute, int second) {
    if (year < FIRST_YEAR || year > LAST_YEAR || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return PackedTime::Invalid();
    PackedTime t;
    t.second = uint8_t(second);
    t.minute = uint8_t(minute);
    t.hour = uint8_t(hour);
    t.day = uint8_t(day);
    t.month = uint8_t(month);
    t.year = int32_t(year - 1900);
    return t;
}

std::string LowerNameText(std::string_view name) {
    std::string out(name.size(), '\0');
    LowerInto(name, out.data());
    return out;
}

std::string NormalizeFindName(std::string name) {
    if (name == "*.*") return ".";
    if (name.size() >= 2 && name[0] == '*' && name[1] == '.') name.erase(0, 1);
    return name;
}

int32_t TimeKindOfComboText(std::string_view text) {
    if (text == "Access Time") return FIND_TIME_ACCESS;
    if (text == "Create Time") return FIND_TIME_CREATE;
    return FIND_TIME_MODIFY;
}

std::optional<uint64_t> ParseKilobytes(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const uint64_t digit = uint64_t(ch - '0');
        // Checked before it happens: value * 10 + digit must stay within the kilobytes that fit bytes.
        if (value > (MAX_FIND_KILOBYTES - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

const PackedTime& FindTimeOf(const FileRecord& file, int32_t timeKind) {
    switch (timeKind) {
        case FIND_TIME_ACCESS:
            return file.accessTime;
        case FIND_TIME_CREATE:
            return file.createTime;
        default:
            return file.modifyTime;
    }
}

bool FileMatches(const FindCriteria& c, const FileRecord& file) {
    if (c.useName && !NameMatches(c.name, file.name)) return false;
    if (c.useEndTime || c.useStartTime) {
        const PackedTime& t = FindTimeOf(file, c.timeKind);
        if (c.useEndTime && ComparePackedTime(t, c.endTime) > 0) return false;
        if (c.useStartTime && ComparePackedTime(t, c.startTime) < 0) return false;
    }
    if (c.useMaxSize && file.size > c.maxSize) return false;
    if (c.useMinSize && file.size < c.minSize) return false;
    return file.size <= FIND_SIZE_LIMIT;
}

int32_t SearchResultsTree(const ResultsStore& store, const FindCriteria& criteria, uint32_t node,
                          std::vector<FileRef>* hits) {
    if (!hits || !store.Valid(node)) return -1;
    // A graft makes a folder show its source's files without copying them: the same record is then reached
    // through two nodes. Only then are the hits' records compared, so that each is listed once.
    bool borrowed = false;
    std::vector<uint32_t> order;  // preorder: a node, then its children's subtrees in order
    std::vector<std::pair<uint32_t, uint32_t>> stack{{node, 0}};
    order.push_back(node);
    // The walk is bounded by the store: each node is entered once from its parent, and the stack is explicit, so
    // a deep tree cannot exhaust the call stack.
    while (!stack.empty()) {
        auto& [current, next] = stack.back();
        if (next == 0 && store.ListFlag(current) == TREE_LIST_BORROWED) borrowed = true;
        if (next < store.ChildCount(current)) {
            const uint32_t child = store.ChildAt(current, next++);
            order.push_back(child);
            stack.push_back({child, 0});
            continue;
        }
        stack.pop_back();
    }
    const size_t first = hits->size();
    std::vector<std::pair<uint32_t, size_t>> seen;  // only with a graft: each hit's record and place
    for (uint32_t n : order) {
        const FileRecord* record = store.Record(n);
        if (!record || IsVolumeKind(record->kind)) continue;
        const uint32_t count = store.FileCount(n);
        for (uint32_t e = 0; e < count; ++e) {
            const ListedFile file = store.File(n, e);
            if (!file || file->kind != KIND_FILE || !FileMatches(criteria, *file)) continue;
            if (borrowed) seen.emplace_back(file.Id(), hits->size());
            hits->push_back(store.RefOf(n, e));
        }
    }
    if (!seen.empty()) {
        // Sorted by record, then by place: of the hits that share a record, the first listed stays.
        std::sort(seen.begin(), seen.end());
        std::vector<bool> drop(hits->size() - first, false);
        for (size_t i = 1; i < seen.size(); ++i)
            if (seen[i].first == seen[i - 1].first) drop[seen[i].second - first] = true;
        size_t out = first;
        for (size_t i = first; i < hits->size(); ++i)
            if (!drop[i - first]) (*hits)[out++] = (*hits)[i];
        hits->resize(out);
    }
    return 0;
}
