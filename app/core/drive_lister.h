// The drive lister of the program: the drive enumeration over the device catalog the environment gives.
#pragma once

#include <string>

#include "app/core/drive_rows.h"

class EnumeratingDriveLister : public DriveLister {
  public:
    int ListDrives(ScanContext& ctx, std::vector<DriveRow>* rows) override;
    // Set when the last enumeration found disks but could read none of them.
    std::string SourceText() const override { return sourceText_; }

  private:
    std::string sourceText_;
};
