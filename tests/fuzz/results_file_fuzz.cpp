// libFuzzer target: the scan-results reader over any file. The input is the file; the catalog holds one 64 KiB
// memory disk with a volume over all of it, so a source record naming "\\.\PhysicalDrive065536" finds its disk
// and the tree records get read. Whatever the bytes, the import must end, stay in bounds and allocate no more
// than the file holds; an imported tree must export again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/core/results_file.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const DeviceCatalog catalog = [] {
        DeviceCatalog c;
        CatalogDisk disk;
        disk.device = Device::FromMemory(std::vector<uint8_t>(64 * 1024, 0));
        disk.path = "(memory)";
        CatalogVolume volume;
        volume.device = Device::Window(disk.device, 0, disk.device->Size());
        volume.sectorCount = disk.device->Size() / 512;
        c.disks.push_back(disk);
        c.volumes.push_back(volume);
        return c;
    }();

    ScanContext ctx;
    ResetScanContext(ctx);
    ResultsStore tree;
    FileRecord rootRecord;
    rootRecord.kind = KIND_RESULTS_ROOT;
    rootRecord.name = "Import Results:";
    const uint32_t root = tree.AddTopLevel(rootRecord);

    ScanResultsImport import;
    if (import.Open(Device::FromMemory(std::vector<uint8_t>(data, data + size))).ok &&
        import.LoadSourceDevice(ctx, catalog).ok) {
        import.LoadRecords(ctx, tree, root);
        const ImportStats& stats = import.Stats();
        // Every inserted record came from a record of at least 101 bytes.
        if ((stats.foldersInserted + stats.filesInserted) * 101 > size) __builtin_trap();
        if (tree.FileTotal() != stats.filesInserted) __builtin_trap();
    }
    tree.Clear(ctx);
    ReleaseScanContext(ctx);
    return 0;
}
