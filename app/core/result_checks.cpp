/*
 * Keeps the results tree's check flags consistent and totals what is checked. A node change pushes
 * its state down the subtree with an explicit stack, then calls UpdateParentChecks to settle the
 * ancestors. A file change flips one bit and walks up from its folder. AllCheckBits and
 * SubtreeCheckLevel grade a subtree from the same flags, and SumCheckedInTree counts files only
 * through checked nodes, adding a shared file once by its id.
 */
#include "app/core/result_checks.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

uint32_t EnsureResultsRoot(ResultsStore& store, const std::string& label) {
    // A store with no top-level node gives 0 here, so a root is added; an existing root still gets
    // label as its name.
    uint32_t root = store.ChildAt(0, 0);
    if (!root) {
        FileRecord record;
        record.kind = KIND_RESULTS_ROOT;
        root = store.AddTopLevel(record);
    }
    if (FileRecord* r = store.MutableRecord(root)) r->name = label;
    return root;
}

namespace {

bool AnyChildChecked(const ResultsStore& store, uint32_t node) {
    for (uint32_t i = 0, n = store.ChildCount(node); i < n; ++i)
        if (store.Checked(store.ChildAt(node, i))) return true;
    return false;
}

}  // namespace

void UpdateParentChecks(ResultsStore& store, uint32_t start, bool checked, bool startAtItem) {
    bool carried = checked;
    // The walk ends above the top level; Parent() of a top-level node is 0.
    for (uint32_t a = startAtItem ? start : store.Parent(start); a && store.Valid(a); a = store.Parent(a)) {
        // Once a checked state is carried, every ancestor is simply set checked. On uncheck, each
        // ancestor is recomputed: if folder F keeps another set bit, it stays checked and the
        // nodes above are then just set checked.
        if (carried)
            store.SetChecked(a, true);
        else
            store.SetChecked(a, store.AnyCheckBit(a) || AnyChildChecked(store, a));
        carried = store.Checked(a);
    }
}

void SetNodeCheck(ResultsStore& store, uint32_t node, bool checked) {
    if (!store.Valid(node)) return;
    // The subtree, depth-first with an explicit stack: a deep tree cannot exhaust the call stack.
    std::vector<uint32_t> stack{node};
    while (!stack.empty()) {
        uint32_t n = stack.back();
        stack.pop_back();
        store.SetChecked(n, checked);
        store.SetAllCheckBits(n, checked);
        for (uint32_t i = 0, c = store.ChildCount(n); i < c; ++i) stack.push_back(store.ChildAt(n, i));
    }
    // The node already holds its state, so the walk starts at its parent.
    UpdateParentChecks(store, node, checked, false);
}

void SetFileCheck(ResultsStore& store, uint32_t folder, uint32_t entry, bool checked) {
    // An entry past the list is ignored, leaving the bits and ancestors untouched.
    if (entry >= store.FileCount(folder)) return;
    store.SetCheckBit(folder, entry, checked);
    UpdateParentChecks(store, folder, checked, true);
}

bool AllCheckBits(const ResultsStore& store, uint32_t node) {
    const uint32_t count = store.FileCount(node);
    if (count == 0) return true;
    std::span<const uint8_t> bytes = store.CheckBytes(node);
    // Without a packed byte view, each bit is read through CheckBit.
    if (bytes.empty()) {
        for (uint32_t e = 0; e < count; ++e)
            if (!store.CheckBit(node, e)) return false;
        return true;
    }
    // Bits sit by insertion slot; all of slots 0..count-1 set is all of the entries set.
    const uint32_t whole = count / 8;
    // For count 10, whole is 1 and two bytes are needed; the second byte's mask is 0b11 for slots
    // 8 and 9.
    if (bytes.size() < whole + (count % 8 ? 1u : 0u)) return false;
    for (uint32_t i = 0; i < whole; ++i)
        if (bytes[i] != 0xFF) return false;
    if (count % 8) {
        const uint8_t mask = uint8_t((1u << (count % 8)) - 1);
        if ((bytes[whole] & mask) != mask) return false;
    }
    return true;
}

CheckLevel SubtreeCheckLevel(const ResultsStore& store, uint32_t node) {
    if (!store.Checked(node)) return CheckLevel::NONE;
    std::vector<uint32_t> stack{node};
    while (!stack.empty()) {
        uint32_t n = stack.back();
        stack.pop_back();
        // The first node found unchecked, or with a clear file bit, ends the walk as PARTIAL.
        if (!store.Checked(n) || !AllCheckBits(store, n)) return CheckLevel::PARTIAL;
        for (uint32_t i = 0, c = store.ChildCount(n); i < c; ++i) stack.push_back(store.ChildAt(n, i));
    }
    return CheckLevel::FULL;
}

CheckedTotals SumCheckedInTree(const ResultsStore& store) {
    CheckedTotals totals;
    std::unordered_set<uint32_t> shared;  // files shown by more than one folder, counted once
    std::vector<uint32_t> stack;
    // Pushed last-first, so the top-level nodes pop in list order.
    for (uint32_t i = store.ChildCount(0); i-- > 0;) stack.push_back(store.ChildAt(0, i));
    while (!stack.empty()) {
        uint32_t n = stack.back();
        stack.pop_back();
        if (!store.Checked(n)) continue;
        for (uint32_t e = 0, count = store.FileCount(n); e < count; ++e) {
            if (!store.CheckBit(n, e)) continue;
            // Unshared files need no set. Shared ones are added only on their id's first
            // insertion, and a null ListedFile is skipped.
            if (!store.FileShared(n, e)) {
                totals.Add(store.FileWithoutName(n, e).size);
            } else if (const ListedFile f = store.File(n, e); f && shared.insert(f.Id()).second) {
                totals.Add(f->size);
            }
        }
        for (uint32_t i = store.ChildCount(n); i-- > 0;) stack.push_back(store.ChildAt(n, i));
    }
    return totals;
}

CheckedTotals SumCheckedRows(const ResultsStore& store, std::span<const FileRef> rows) {
    CheckedTotals totals;
    for (const FileRef& ref : rows)
        if (store.EntryOf(ref) != UINT32_MAX) totals.Add(store.FileWithoutName(ref).size);
    return totals;
}
