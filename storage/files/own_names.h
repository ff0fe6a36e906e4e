// The names the program gives its own files and folders, written down once, so
// that a record naming anything else is known to be no copy's own.
#pragma once
#include <windows.h>

extern const wchar_t kWorkDir[];
extern const wchar_t kSnapshotPath[];   // the first copy's snapshot, when kWorkDir is usable
extern const wchar_t kNewSuffix[];      // a whole write's fresh file: SNAPSHOT.N.new
extern const wchar_t kHistorySuffix[];  // a history file: SNAPSHOT.N.history
extern const wchar_t kStrokeSuffix[];   // the log of the stroke being drawn: SNAPSHOT.N.stroke
extern const wchar_t kSavePrefix[];     // a save's fresh file beside the user's: ~nubrel-P.N.tmp
extern const wchar_t kSaveSuffix[];

// Whether `path` is a name a copy makes: as a folder, a private folder under the
// user's temporary folder; as a file, a snapshot (temp.bmp, temp-P.bmp,
// temp-P-N.bmp), its fresh file, a history file or a stroke's log, in kWorkDir
// or such a folder; or a save's fresh file in any folder, by the full name the
// file system gives back for it (C:\... or \\server\share\...).
// Only the very form the program writes: no other folder, no "..", no prefix.
bool OwnWorkName(const wchar_t* path, bool folder);
