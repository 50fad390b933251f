/*
 * Gathers the devices a recovery reads and checks a target folder against them. DevicesBeingRead
 * takes the chosen drive, the import source, the current slot, the found slot and every volume
 * kept in the results tree. It reduces each one through Underlying to the device at the bottom of
 * its Base chain and adds it once. CheckTargetFolder compares the storage under the folder with
 * the storage each source reads: a match gives a refusal, and storage it cannot trace gives a
 * question. RefuseTargetOnSource keeps only the refusal.
 */
#include "app/core/target_check.h"

#include <algorithm>

#include "engine/records.h"
#include "engine/volume/volume_record.h"

namespace {

// The disk or image file under a window: the device whose descriptor is read.
std::shared_ptr<const Device> Underlying(std::shared_ptr<const Device> device) {
    while (device && device->Base()) device = device->Base();
    // Base() is followed until a device has none. A null device comes back null, and AddSource
    // drops it.
    return device;
}

void AddSource(std::vector<std::shared_ptr<const Device>>& out, const std::shared_ptr<const Device>& device) {
    std::shared_ptr<const Device> disk = Underlying(device);
    // Entries are compared by pointer after unwrapping, so two windows over one disk add that disk
    // once.
    if (disk && std::find(out.begin(), out.end(), disk) == out.end()) out.push_back(std::move(disk));
}

}  // namespace

std::vector<std::shared_ptr<const Device>> DevicesBeingRead(const ScanContext& ctx, const ResultsStore& store) {
    std::vector<std::shared_ptr<const Device>> out;
    if (ctx.g_currentDrive) AddSource(out, ctx.g_currentDrive->device.handle);
    AddSource(out, ctx.g_importDevice.handle);
    // Only the slot being read: the others hold every disk and volume the drive list offers.
    if (const DeviceRecord* current = DeviceOfIndex(ctx, ctx.g_deviceIndex)) AddSource(out, current->handle);
    AddSource(out, ctx.g_devices[FOUND_SLOT].handle);
    // The volumes of a drive scan are kept in their nodes, and each is read through its own record.
    std::vector<uint32_t> pending;
    // Children are pushed last to first, so the stack pops them first to last. The walk is
    // depth-first from root node 0 and reaches every descendant, not only the direct children.
    for (uint32_t i = store.ChildCount(0); i-- > 0;) pending.push_back(store.ChildAt(0, i));
    while (!pending.empty()) {
        const uint32_t node = pending.back();
        pending.pop_back();
        // Nodes without a volume record are skipped, but their children are still pushed.
        if (std::shared_ptr<VolumeRecord> volume = store.Volume(node)) AddSource(out, volume->drive.device.handle);
        for (uint32_t i = store.ChildCount(node); i-- > 0;) pending.push_back(store.ChildAt(node, i));
    }
    return out;
}

TargetFolderCheck CheckTargetFolder(const std::string& folder,
                                    const std::vector<std::shared_ptr<const Device>>& sources, const HostPaths& host,
                                    TargetUse use) {
    TargetFolderCheck check;
    // With no sources nothing can be refused or asked, so the check comes back empty with no
    // question.
    if (sources.empty()) return check;
    const BackingStorage under = StorageUnderFolder(folder, host);
    for (const std::shared_ptr<const Device>& source : sources) {
        // A folder whose storage is empty, or a source whose storage does not meet it, is passed
        // over. The first source that does meet it produces the refusal and ends the check.
        if (!source || under.Empty() || !under.Meets(StorageReadBy(*source, host))) continue;
        check.refusal = "The folder " + folder + " is on the disk being read (" + source->Path() + "). " +
                        (use == TargetUse::EXPORT ? "Writing the scan results into it would overwrite the files "
                                                    "they list"
                                                  : "Recovering into it would overwrite the files being recovered") +
                        ": please choose a folder on another disk.";
        return check;
    }
    // This is reached only when no source refused. Storage that could not be traced turns into a
    // question rather than a pass.
    if (!under.untraced.empty()) {
        check.untraced = under.untraced;
        check.question = "Kavro cannot tell which disk the folder " + folder + " is on (" + under.untraced +
                         "). If it is the disk being read, writing into it would overwrite the files being "
                         "recovered. Write into it anyway?";
    }
    return check;
}

std::string RefuseTargetOnSource(const std::string& folder, const std::vector<std::shared_ptr<const Device>>& sources,
                                 const HostPaths& host) {
    // Uses the default TargetUse::RECOVERY, so the refusal speaks of recovering rather than
    // exporting.
    return CheckTargetFolder(folder, sources, host).refusal;
}
