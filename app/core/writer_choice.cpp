#include "app/core/recovery.h"

// The writer of a file by scan mode. The engines' writers are wired in as they are built; until then a file has
// no writer and the walk reports it as failed, never as an empty "OK" file.
FileWriter ChooseWriter(ScanContext& ctx, const FileRecord& file) { return {}; }
