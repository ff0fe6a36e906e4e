// The log of the stroke being drawn: each change record goes into it before
// the pixels it records go into the snapshot, so a copy killed with the button
// down leaves what undoes the half stroke, and its history stays whole.
#pragma once
#include <windows.h>

#include <vector>

#include "core/app_state.h"

// The stroke's step opens on the picture stamped `stamp`.
void OpenStrokeLog(ULONGLONG stamp);
// Records of the open step, in the order they go into app.history.buffer.
void LogStrokeRecords(const BYTE* data, size_t size);
// A change is about to go in unrecorded: the log no longer tells the stroke.
void AbandonStrokeLog();
// The stroke has ended; what the log holds is stale from now on, its head
// naming a picture the history has left.
void CloseStrokeLog();
// At the end of the run: the log is let go, so it can be removed with the rest.
void ReleaseStrokeLog();

// A dead copy's half stroke from its log `f`, when the log leads back to the
// picture stamped `stamp`: its change records, or the whole record of the
// picture before it (then `whole`, with no after yet). A log over `most` bytes
// is no stroke's.
bool ReadStrokeLog(const WorkFile& f, ULONGLONG stamp, ULONGLONG most, std::vector<BYTE>* records, bool* whole);
