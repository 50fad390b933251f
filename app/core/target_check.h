// Kavro never writes to a disk it reads: a target folder that lies on the disk being read (one of its partitions,
// a loop device over the image being read, a mapping over either) is refused before anything is written, since
// every file written there may land on the very clusters of the deleted files being recovered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "platform/backing_storage.h"
#include "platform/device.h"

// The devices a recovery of this scan reads, each once, as the disk or image it stands on: the chosen drive, the
// source of an imported results file, the volume slot being read (and the one of found volumes), and every volume
// kept in the results tree. Not the other slots: they hold every disk the drive list offers.
std::vector<std::shared_ptr<const Device>> DevicesBeingRead(const ScanContext& ctx, const ResultsStore& store);

// What the check of a target folder says: nothing, a refusal, or (the folder's disk not traced) a question.
struct TargetFolderCheck {
    // The folder lies on a disk being read: the message that refuses it, naming the disk.
    std::string refusal;
    // The folder lies on a local file system whose disks cannot be traced, so it may be on a disk being read: the
    // question that asks whether to write there all the same, naming why (empty when there are no sources).
    std::string question;
    // Why the disks under the folder were not traced, for a refusal without a question (the headless driver).
    std::string untraced;
};

// The check of folder against sources: a folder on a disk being read is refused; one whose disks cannot be traced
// is asked about (the check fails closed); a folder on a network file system or tmpfs passes.
// What is to be written into the folder: the recovered files, or an export of the scan results.
enum class TargetUse { RECOVERY, EXPORT };
TargetFolderCheck CheckTargetFolder(const std::string& folder,
                                    const std::vector<std::shared_ptr<const Device>>& sources,
                                    const HostPaths& host = {}, TargetUse use = TargetUse::RECOVERY);
// The refusal alone: empty when folder lies on none of sources.
std::string RefuseTargetOnSource(const std::string& folder, const std::vector<std::shared_ptr<const Device>>& sources,
                                 const HostPaths& host = {});
