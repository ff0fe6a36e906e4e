// A dead copy's list of files made again from its drawing's record, when the
// list no longer names what that record does: what the record proves the
// copy made, and nothing else.
#pragma once
#include <windows.h>

#include <vector>

#include "storage/files/record.h"

// When `dead`'s list does not name the snapshot its drawing's record names, the
// files that record proves the copy's are added to it: the snapshot and its
// history files, in the names the program gives them and at the very size and
// stamp on record, the snapshot in the program's format; its stroke logs (the
// snapshot's name, a number, ".stroke"), in the log's format; and the private
// folder the snapshot is in. Nothing another record lists, by name or identity,
// is taken. True when something was added.
bool ProveDeadCopysFiles(const std::vector<CopyRecord>& records, CopyRecord* dead);
