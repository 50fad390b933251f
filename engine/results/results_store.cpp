#include "engine/results/results_store.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>

#include "engine/scan_context.h"
#include "engine/volume/volume_record.h"

namespace {

constexpr uint32_t FILE_CHUNK_SHIFT = 12;  // 4,096 records per arena chunk
constexpr uint32_t FILE_CHUNK = 1u << FILE_CHUNK_SHIFT;
constexpr uint32_t INLINE_CHECK_BITS = 32;
constexpr uint64_t GRAFT_SIZE_LIMIT = uint64_t(1) << 48;  // a folder copy above this size gets size 0
constexpr uint64_t VISITED_LIMIT = uint64_t(1) << 32;     // starts are indexed by their low 32 bits
constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(200);

// Makes room for `need` elements, growing geometrically so that one-at-a-time growth stays amortised O(1).
template <class V>
void Room(V& v, size_t need) {
    if (v.capacity() < need) v.reserve(std::max(need, v.capacity() * 2));
}

uint32_t CheckByteCount(uint32_t count) {
    return count <= INLINE_CHECK_BITS ? 0 : (count + 7) / 8;
}

}  // namespace

struct ResultsStore::Impl {
    // A file list: the files inserted through its node, in insertion order, then (after a graft) the first
    // tailCount entries ever inserted into another list. Only the node that holds a list ever adds to it, and
    // only at the front, so a borrower's view of a tail never changes.
    struct FileList {
        std::vector<uint32_t> files;  // arena ids, oldest first
        uint32_t tail = 0;            // the borrowed list; 0: none
        uint32_t tailCount = 0;       // how many of the tail's oldest entries are shown
        uint32_t holders = 0;         // the node that shows it and the lists that borrow it
        uint32_t borrowed = 0;        // the largest count any borrower shows
        uint32_t Count() const { return uint32_t(files.size()) + tailCount; }
    };

    struct Node {
        FileRecord record;
        uint32_t parent = 0;
        uint32_t row = 0;
        std::vector<uint32_t> children;
        uint32_t list = 0;
        // Check bits by insertion slot: inline while the list has at most 32 files, else ceil(count / 8) bytes.
        uint32_t checkInline = 0;
        std::vector<uint8_t> checkBytes;
        std::shared_ptr<VolumeRecord> volume;
        int32_t icon = 0;
        bool live = false;
        bool checked = false;
    };

    std::vector<Node> nodes{Node{}};  // id 0 is never used
    std::vector<uint32_t> freeNodes;
    std::vector<uint32_t> topLevel;
    std::vector<FileList> lists{FileList{}};
    std::vector<uint32_t> freeLists;
    std::vector<std::unique_ptr<StoredFileRecord[]>> chunks;
    uint64_t arenaUsed = 0;
    std::vector<uint32_t> freeFiles;
    uint64_t liveNodes = 0;
    uint64_t liveFiles = 0;
    std::chrono::steady_clock::time_point lastStatus{};

    bool Valid(uint32_t id) const { return id != 0 && id < nodes.size() && nodes[id].live; }
    Node* Get(uint32_t id) { return Valid(id) ? &nodes[id] : nullptr; }
    const Node* Get(uint32_t id) const { return Valid(id) ? &nodes[id] : nullptr; }

    uint32_t Count(const Node& n) const { return n.list ? lists[n.list].Count() : 0; }

    StoredFileRecord& FileAt(uint32_t id) { return chunks[id >> FILE_CHUNK_SHIFT][id & (FILE_CHUNK - 1)]; }
    const StoredFileRecord& FileAt(uint32_t id) const { return chunks[id >> FILE_CHUNK_SHIFT][id & (FILE_CHUNK - 1)]; }

    // The arena id of a list's entry; false when out of range.
    bool FileIdOf(uint32_t node, uint32_t entry, uint32_t* id) const {
        const Node* n = Get(node);
        if (!n || entry >= Count(*n)) return false;
        *id = FileIdAt(n->list, entry);
        return true;
    }

    // True when record lies in the node storage: it is the record of a node, already linked into the tree.
    // Copying from there would also read freed memory once the storage grows.
    bool IsNodeRecord(const FileRecord* record) const {
        const auto* p = reinterpret_cast<const void*>(record);
        const auto* begin = reinterpret_cast<const void*>(nodes.data());
        const auto* end = reinterpret_cast<const void*>(nodes.data() + nodes.size());
        return !std::less<const void*>()(p, begin) && std::less<const void*>()(p, end);
    }

    // The arena id of entry `entry` (0 = newest) of a list; entry must be below the list's count.
    uint32_t FileIdAt(uint32_t listId, uint32_t entry) const {
        for (;;) {
            const FileList& l = lists[listId];
            const uint32_t own = uint32_t(l.files.size());
            if (entry < own) return l.files[own - 1 - entry];
            entry -= own;
            // Entry of the tail as it was when borrowed; its owner has put newer files in front since.
            entry += lists[l.tail].Count() - l.tailCount;
            listId = l.tail;
        }
    }

    // Callers have reserved room for one more list (and as much in freeLists).
    // Puts n into a freed slot, else at the end (which may move every node: re-read references after it); 0 when
    // the ids are used up. Room for freeNodes is made beforehand, so that freeing the node later cannot fail.
    uint32_t NewNode(Node&& n) {
        Room(freeNodes, nodes.size() + 1);
        if (!freeNodes.empty()) {
            const uint32_t id = freeNodes.back();
            freeNodes.pop_back();
            nodes[id] = std::move(n);
            return id;
        }
        if (nodes.size() >= UINT32_MAX) return 0;
        nodes.push_back(std::move(n));
        return uint32_t(nodes.size() - 1);
    }

    uint32_t NewList() {
        if (freeLists.empty()) {
            lists.emplace_back();
            return uint32_t(lists.size() - 1);
        }
        uint32_t id = freeLists.back();
        freeLists.pop_back();
        return id;
    }

    // Drops one hold on a list; the last hold frees its own files and drops its hold on its tail.
    void ReleaseList(uint32_t id) {
        while (id != 0) {
            FileList& l = lists[id];
            if (--l.holders > 0) return;
            for (uint32_t f : l.files) {
                FileAt(f) = StoredFileRecord{};
                freeFiles.push_back(f);  // never allocates: freeFiles is reserved as large as the arena
            }
            liveFiles -= l.files.size();
            uint32_t next = l.tail;
            l = FileList{};
            freeLists.push_back(id);  // never allocates: freeLists is reserved as large as lists
            id = next;
        }
    }

    // The node lets go of its list. Files no borrower shows (put in after the last graft that borrowed the
    // list) go now rather than with the last borrower.
    void DropNodeList(uint32_t id) {
        if (id == 0) return;
        FileList& l = lists[id];
        if (l.holders > 1) {
            const size_t keep = l.borrowed > l.tailCount ? l.borrowed - l.tailCount : 0;
            for (size_t i = keep; i < l.files.size(); ++i) {
                FileAt(l.files[i]) = StoredFileRecord{};
                freeFiles.push_back(l.files[i]);
            }
            if (keep < l.files.size()) {
                liveFiles -= l.files.size() - keep;
                l.files.resize(keep);
            }
        }
        ReleaseList(id);
    }

    void ClearCheckBits(Node& n) {
        n.checkInline = 0;
        std::vector<uint8_t>().swap(n.checkBytes);
    }

    bool GetBit(const Node& n, uint32_t slot) const {
        if (n.checkBytes.empty()) return slot < INLINE_CHECK_BITS && (n.checkInline >> slot) & 1u;
        return slot / 8 < n.checkBytes.size() && (n.checkBytes[slot / 8] >> (slot % 8)) & 1u;
    }

    void PutBit(Node& n, uint32_t slot, bool on) {
        if (n.checkBytes.empty()) {
            if (slot >= INLINE_CHECK_BITS) return;
            n.checkInline = on ? n.checkInline | (1u << slot) : n.checkInline & ~(1u << slot);
            return;
        }
        if (slot / 8 >= n.checkBytes.size()) return;
        uint8_t& b = n.checkBytes[slot / 8];
        b = on ? uint8_t(b | (1u << (slot % 8))) : uint8_t(b & ~(1u << (slot % 8)));
    }

    // Frees the node's list, bits and volume; the node stays.
    void ReleaseContents(ScanContext& ctx, Node& n) {
        if (n.volume) {
            if (n.volume->allocTable && n.volume->allocTable == ctx.g_allocTable) ctx.g_allocTable.reset();
            n.volume->allocTable.reset();
            n.volume->allocTableBytes = 0;
            n.volume.reset();
        }
        DropNodeList(n.list);
        n.list = 0;
        ClearCheckBits(n);
    }

    // Frees a node and everything below it and unlinks it from its parent (or the top level).
    void RemoveSubtree(ScanContext& ctx, uint32_t id) {
        Node& root = nodes[id];
        std::vector<uint32_t>& siblings = root.parent ? nodes[root.parent].children : topLevel;
        const uint32_t row = root.row;
        FreeBelow(ctx, id);
        FreeNode(ctx, id);
        siblings.erase(siblings.begin() + row);
        for (uint32_t r = row; r < siblings.size(); ++r) nodes[siblings[r]].row = r;
    }

    // Frees every node below id, children after their own subtrees; id keeps no children.
    void FreeBelow(ScanContext& ctx, uint32_t id) {
        // Depth-first with an explicit stack, so a deep tree cannot exhaust the call stack.
        std::vector<std::pair<uint32_t, uint32_t>> stack{{id, 0}};
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next < nodes[node].children.size()) {
                uint32_t child = nodes[node].children[next++];
                stack.push_back({child, 0});
                continue;
            }
            uint32_t done = node;
            stack.pop_back();
            if (done != id) FreeNode(ctx, done);
        }
        nodes[id].children.clear();
    }

    void FreeNode(ScanContext& ctx, uint32_t id) {
        Node& n = nodes[id];
        ReleaseContents(ctx, n);
        n = Node{};
        freeNodes.push_back(id);
        --liveNodes;
    }

    // Makes destination show source's whole list, borrowed; destination's check bits start clear.
    void Share(uint32_t source, uint32_t destination) {
        const uint32_t srcList = nodes[source].list;
        const uint32_t count = Count(nodes[source]);
        if (count > 0) {
            // A list that only borrows is skipped over, so chains of grafts stay one link long.
            uint32_t tail = srcList;
            uint32_t tailCount = count;
            if (lists[srcList].files.empty()) {
                tail = lists[srcList].tail;
                tailCount = lists[srcList].tailCount;
            }
            std::vector<uint8_t> bits(CheckByteCount(count));
            if (lists.size() >= UINT32_MAX) throw std::bad_alloc();
            Room(lists, lists.size() + 1);
            Room(freeLists, lists.size() + 1);
            const uint32_t fresh = NewList();
            FileList& l = lists[fresh];
            l.tail = tail;
            l.tailCount = tailCount;
            l.holders = 1;
            ++lists[tail].holders;
            lists[tail].borrowed = std::max(lists[tail].borrowed, tailCount);
            Node& d = nodes[destination];
            DropNodeList(d.list);
            d.list = fresh;
            d.checkInline = 0;
            d.checkBytes = std::move(bits);
            return;
        }
        Node& d = nodes[destination];
        DropNodeList(d.list);
        d.list = 0;
        ClearCheckBits(d);
    }
};

ResultsStore::ResultsStore() : impl_(std::make_unique<Impl>()) {}
ResultsStore::~ResultsStore() = default;

uint32_t ResultsStore::AddTopLevel(const FileRecord& record, int32_t driveIcon) {
    Impl& s = *impl_;
    if (record.kind == KIND_FILE || s.IsNodeRecord(&record)) return 0;
    try {
        Impl::Node n;
        n.record = record;
        n.icon = driveIcon;
        n.live = true;
        n.row = uint32_t(s.topLevel.size());
        Room(s.topLevel, s.topLevel.size() + 1);
        const uint32_t id = s.NewNode(std::move(n));
        if (id == 0) return 0;
        s.topLevel.push_back(id);
        ++s.liveNodes;
        return id;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void ResultsStore::Clear(ScanContext& ctx) {
    while (!impl_->topLevel.empty()) impl_->RemoveSubtree(ctx, impl_->topLevel.back());
}

bool ResultsStore::Valid(uint32_t node) const {
    return impl_->Valid(node);
}

const FileRecord* ResultsStore::Record(uint32_t node) const {
    const Impl::Node* n = impl_->Get(node);
    return n ? &n->record : nullptr;
}

FileRecord* ResultsStore::MutableRecord(uint32_t node) {
    Impl::Node* n = impl_->Get(node);
    return n ? &n->record : nullptr;
}

uint32_t ResultsStore::Parent(uint32_t node) const {
    const Impl::Node* n = impl_->Get(node);
    return n ? n->parent : 0;
}

uint32_t ResultsStore::Row(uint32_t node) const {
    const Impl::Node* n = impl_->Get(node);
    return n ? n->row : 0;
}

uint32_t ResultsStore::ChildCount(uint32_t node) const {
    if (node == 0) return uint32_t(impl_->topLevel.size());
    const Impl::Node* n = impl_->Get(node);
    return n ? uint32_t(n->children.size()) : 0;
}

uint32_t ResultsStore::ChildAt(uint32_t node, uint32_t row) const {
    const std::vector<uint32_t>* children = nullptr;
    if (node == 0) {
        children = &impl_->topLevel;
    } else if (const Impl::Node* n = impl_->Get(node)) {
        children = &n->children;
    }
    return children && row < children->size() ? (*children)[row] : 0;
}

int32_t ResultsStore::Icon(uint32_t node) const {
    const Impl::Node* n = impl_->Get(node);
    return n ? n->icon : 0;
}

uint64_t ResultsStore::NodeCount() const {
    return impl_->liveNodes;
}
uint64_t ResultsStore::FileTotal() const {
    return impl_->liveFiles;
}

uint32_t ResultsStore::FileCount(uint32_t node) const {
    const Impl::Node* n = impl_->Get(node);
    return n ? impl_->Count(*n) : 0;
}

uint32_t ResultsStore::ListFlag(uint32_t node) const {
    const Impl::Node* n = impl_->Get(node);
    return n && n->list && impl_->lists[n->list].tail ? TREE_LIST_BORROWED : TREE_LIST_OWN;
}

ListedFile ResultsStore::File(uint32_t node, uint32_t entry) const {
    uint32_t id;
    if (!impl_->FileIdOf(node, entry, &id)) return {};
    return ListedFile(impl_->FileAt(id).Unpack(), id + 1);
}

uint32_t ResultsStore::EntryOf(FileRef ref) const {
    uint32_t count = FileCount(ref.node);
    return ref.slot < count ? count - 1 - ref.slot : UINT32_MAX;
}

bool ResultsStore::FileShared(uint32_t node, uint32_t entry) const {
    const Impl::Node* n = impl_->Get(node);
    if (!n || entry >= impl_->Count(*n)) return false;
    const Impl::FileList& l = impl_->lists[n->list];
    const uint32_t own = uint32_t(l.files.size());
    if (entry >= own) return true;  // shown from the list it borrows
    // The list's entries oldest first are its tail's, then its own files; a borrower shows the oldest `borrowed`.
    return l.tailCount + (own - 1 - entry) < l.borrowed;
}

ListedFile ResultsStore::File(FileRef ref) const {
    uint32_t entry = EntryOf(ref);
    return entry == UINT32_MAX ? ListedFile() : File(ref.node, entry);
}

std::string_view ResultsStore::FileName(uint32_t node, uint32_t entry) const {
    uint32_t id;
    if (!impl_->FileIdOf(node, entry, &id)) return {};
    return impl_->FileAt(id).Name();
}

std::string_view ResultsStore::FileName(FileRef ref) const {
    return FileName(ref.node, EntryOf(ref));
}

FileRecord ResultsStore::FileWithoutName(uint32_t node, uint32_t entry) const {
    uint32_t id;
    if (!impl_->FileIdOf(node, entry, &id)) return {};
    return impl_->FileAt(id).UnpackWithoutName();
}

FileRecord ResultsStore::FileWithoutName(FileRef ref) const {
    return FileWithoutName(ref.node, EntryOf(ref));
}

bool ResultsStore::SetFile(FileRef ref, const FileRecord& record) {
    uint32_t id;
    if (!impl_->FileIdOf(ref.node, EntryOf(ref), &id)) return false;
    try {
        impl_->FileAt(id) = StoredFileRecord(record);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

FileRef ResultsStore::RefOf(uint32_t node, uint32_t entry) const {
    uint32_t count = FileCount(node);
    return entry < count ? FileRef{node, count - 1 - entry} : FileRef{};
}

bool ResultsStore::Checked(uint32_t node) const {
    const Impl::Node* n = impl_->Get(node);
    return n && n->checked;
}

void ResultsStore::SetChecked(uint32_t node, bool checked) {
    if (Impl::Node* n = impl_->Get(node)) n->checked = checked;
}

bool ResultsStore::CheckBit(uint32_t node, uint32_t entry) const {
    const Impl::Node* n = impl_->Get(node);
    uint32_t count = n ? impl_->Count(*n) : 0;
    return entry < count && impl_->GetBit(*n, count - 1 - entry);
}

void ResultsStore::SetCheckBit(uint32_t node, uint32_t entry, bool checked) {
    Impl::Node* n = impl_->Get(node);
    uint32_t count = n ? impl_->Count(*n) : 0;
    if (entry < count) impl_->PutBit(*n, count - 1 - entry, checked);
}

void ResultsStore::SetAllCheckBits(uint32_t node, bool checked) {
    Impl::Node* n = impl_->Get(node);
    if (!n) return;
    const uint32_t count = impl_->Count(*n);
    if (n->checkBytes.empty()) {
        n->checkInline = checked && count > 0 ? (count >= 32 ? ~0u : (1u << count) - 1) : 0;
        return;
    }
    std::fill(n->checkBytes.begin(), n->checkBytes.end(), uint8_t(checked ? 0xFF : 0));
    if (checked && count % 8) n->checkBytes.back() = uint8_t((1u << (count % 8)) - 1);  // no bits past the list
}

bool ResultsStore::AnyCheckBit(uint32_t node) const {
    const Impl::Node* n = impl_->Get(node);
    if (!n) return false;
    return n->checkInline != 0 ||
           std::any_of(n->checkBytes.begin(), n->checkBytes.end(), [](uint8_t b) { return b != 0; });
}

std::span<const uint8_t> ResultsStore::CheckBytes(uint32_t node) const {
    const Impl::Node* n = impl_->Get(node);
    return n ? std::span<const uint8_t>(n->checkBytes) : std::span<const uint8_t>();
}

std::shared_ptr<VolumeRecord> ResultsStore::Volume(uint32_t node) const {
    const Impl::Node* n = impl_->Get(node);
    return n ? n->volume : nullptr;
}

bool ResultsStore::SetVolume(uint32_t node, std::shared_ptr<VolumeRecord> volume) {
    Impl::Node* n = impl_->Get(node);
    if (!n || !IsVolumeKind(n->record.kind)) return false;
    n->volume = std::move(volume);
    return true;
}

InsertedItem InsertResultRecord(ResultsStore& tree, ScanContext& ctx, uint32_t parent, const FileRecord& record,
                                bool countAsFound, std::shared_ptr<VolumeRecord> volume) {
    ResultsStore::Impl& s = *tree.impl_;
    if (!s.Valid(parent) || s.IsNodeRecord(&record)) return {};
    InsertedItem out;
    try {
        if (record.kind == KIND_FILE) {
            ResultsStore::Impl::Node& p = s.nodes[parent];
            // A volume node's place for a list holds its VolumeRecord; a file under it would be lost or, worse,
            // taken for the volume.
            if (IsVolumeKind(p.record.kind)) return {};
            const uint32_t count = s.Count(p);
            if (count >= MAX_LIST_FILES) return {};
            // Everything that can fail is done before the tree changes.
            StoredFileRecord copy(record);
            std::vector<uint8_t> bits;  // the 33rd file's new byte array
            const uint32_t newBytes = CheckByteCount(count + 1);
            if (newBytes > 0 && p.checkBytes.empty()) {
                // The 33rd file takes the four inline bytes along; later ones add a clear byte every 8 files.
                bits.reserve(8);
                for (int i = 0; i < 4; ++i) bits.push_back(uint8_t(p.checkInline >> (8 * i)));
                bits.resize(newBytes, 0);
            } else if (newBytes > p.checkBytes.size() && p.checkBytes.size() == p.checkBytes.capacity()) {
                p.checkBytes.reserve(p.checkBytes.size() * 2);
            }
            // Room in every container first; the free lists are kept as large as the tables they index, so the
            // deletions that push onto them never allocate.
            std::vector<uint32_t> firstFiles;
            if (p.list == 0) {
                if (s.freeLists.empty() && s.lists.size() >= UINT32_MAX) return {};
                firstFiles.reserve(4);
                Room(s.lists, s.lists.size() + 1);
                Room(s.freeLists, s.lists.size() + 1);
            } else {
                std::vector<uint32_t>& files = s.lists[p.list].files;
                Room(files, std::max<size_t>(4, files.size() + 1));
            }
            if (s.freeFiles.empty()) {
                if (s.arenaUsed >= UINT32_MAX) return {};
                if (s.arenaUsed == uint64_t(s.chunks.size()) * FILE_CHUNK)
                    s.chunks.push_back(std::make_unique<StoredFileRecord[]>(FILE_CHUNK));
                Room(s.freeFiles, s.arenaUsed + 1);
            }
            // Nothing below allocates.
            uint32_t id;
            if (!s.freeFiles.empty()) {
                id = s.freeFiles.back();
                s.freeFiles.pop_back();
            } else {
                id = uint32_t(s.arenaUsed++);
            }
            if (p.list == 0) {
                p.list = s.NewList();
                s.lists[p.list].holders = 1;
                s.lists[p.list].files = std::move(firstFiles);
            }
            std::vector<uint32_t>& files = s.lists[p.list].files;
            s.FileAt(id) = std::move(copy);
            files.push_back(id);
            if (!bits.empty()) {
                p.checkBytes = std::move(bits);
                p.checkInline = 0;
            } else if (newBytes > p.checkBytes.size()) {
                p.checkBytes.resize(newBytes, 0);  // within the capacity reserved above
            }
            ++s.liveFiles;
            out.node = parent;
            out.isFile = true;
            out.file = FileRef{parent, count};
        } else {
            if (s.nodes.size() >= UINT32_MAX && s.freeNodes.empty()) return {};
            ResultsStore::Impl::Node n;
            n.record = record;
            n.parent = parent;
            n.row = uint32_t(s.nodes[parent].children.size());
            n.icon = record.kind == KIND_FOLDER ? ctx.g_folderIcon : ctx.g_driveIcon;
            n.live = true;
            if (IsVolumeKind(record.kind)) n.volume = std::move(volume);
            Room(s.nodes[parent].children, s.nodes[parent].children.size() + 1);
            const uint32_t id = s.NewNode(std::move(n));  // may move every node: parent is re-read below
            s.nodes[parent].children.push_back(id);
            ++s.liveNodes;
            out.node = id;
        }
    } catch (const std::bad_alloc&) {
        return {};
    }

    if (countAsFound) {
        ctx.g_foundCount.fetch_add(1, std::memory_order_relaxed);
        // The status line is read by a dialog once a second; taking its lock for each of millions of records
        // would only cost time.
        auto now = std::chrono::steady_clock::now();
        if (now - s.lastStatus >= STATUS_INTERVAL || s.lastStatus == std::chrono::steady_clock::time_point{}) {
            s.lastStatus = now;
            ctx.g_statusText.Set(record.name);
        }
    }
    return out;
}

int DeleteResultItem(ScanContext& ctx, uint32_t item, ResultsStore& tree, bool removeItem) {
    ResultsStore::Impl& s = *tree.impl_;
    if (!s.Valid(item)) return 0;
    ResultsStore::Impl::Node& n = s.nodes[item];
    // A volume node goes whatever removeItem says: without its VolumeRecord its files could not be read.
    if (IsVolumeKind(n.record.kind)) {
        s.RemoveSubtree(ctx, item);
        return 0;
    }
    s.ReleaseContents(ctx, n);
    if (removeItem) s.RemoveSubtree(ctx, item);
    return 0;
}

void DeleteResultSubtree(ScanContext& ctx, uint32_t item, ResultsStore& tree) {
    ResultsStore::Impl& s = *tree.impl_;
    if (s.Valid(item)) s.FreeBelow(ctx, item);
}

int GraftSubtree(ScanContext& ctx, uint32_t source, uint32_t destination, ResultsStore& tree, uint64_t visitedSize) {
    ResultsStore::Impl& s = *tree.impl_;
    if (!s.Valid(source) || !s.Valid(destination)) return -1;
    if (visitedSize == 0) visitedSize = ctx.g_unitCount.load();
    visitedSize = std::min(visitedSize, VISITED_LIMIT);

    struct Frame {
        uint32_t source, destination, next;
    };
    try {
        std::vector<bool> visited(visitedSize, false);
        // A start outside the table counts as visited: such a folder is never copied.
        auto seen = [&](uint32_t id) {
            uint64_t start = uint32_t(s.nodes[id].record.start);
            return start >= visited.size() || visited[start];
        };
        auto mark = [&](uint32_t id) { visited[uint32_t(s.nodes[id].record.start)] = true; };

        if (seen(source)) return 0;
        mark(source);
        s.Share(source, destination);
        std::vector<Frame> stack{{source, destination, 0}};
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next >= s.nodes[top.source].children.size()) {
                stack.pop_back();
                continue;
            }
            const uint32_t child = s.nodes[top.source].children[top.next++];
            const uint32_t into = top.destination;
            if (seen(child)) continue;
            const FileRecord& r = s.nodes[child].record;
            FileRecord copy;
            copy.attributes = r.attributes;
            copy.deviceIndex = r.deviceIndex;
            copy.kind = r.kind;
            copy.state = r.state;
            copy.start = r.start;
            copy.size = r.size > GRAFT_SIZE_LIMIT ? 0 : r.size;
            copy.name = r.name;
            InsertedItem made = InsertResultRecord(tree, ctx, into, copy, true);
            if (!made) continue;
            // Marked on the way down rather than up: a folder whose start is already on the path (a directory
            // cycle, or a destination inside source's own subtree) is then never copied into itself.
            mark(child);
            s.Share(child, made.node);
            stack.push_back({child, made.node, 0});
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}
