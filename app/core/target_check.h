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

// Empty when folder lies on none of sources; otherwise the message that refuses it, naming the disk.
std::string RefuseTargetOnSource(const std::string& folder, const std::vector<std::shared_ptr<const Device>>& sources,
                                 const HostPaths& host = {});
