/*
 * Checks a record file's bytes and splits them into two halves, then turns the files half into
 * entries, keeping those OwnWorkName accepts.
 */
#include "storage/files/record_format.h"

#include <cstring>

#include "storage/files/own_names.h"

bool ParseRecord(const std::vector<BYTE>& bytes, std::vector<BYTE>* files, std::vector<BYTE>* drawing) {
    RecordFileHead head;
    if (bytes.size() < sizeof head) return false;
    memcpy(&head, bytes.data(), sizeof head);
    // Added in 64 bits, so that huge sizes cannot wrap to a small sum: 0xFFFFFFFF and 2 give
    // 0x100000001, not 1.
    const ULONGLONG body = static_cast<ULONGLONG>(head.filesBytes) + head.drawingBytes;
    if (head.magic != kRecordMagic || body != bytes.size() - sizeof head) return false;
    const BYTE* at = bytes.data() + sizeof head;
    files->assign(at, at + head.filesBytes);
    drawing->assign(at + head.filesBytes, bytes.data() + bytes.size());
    return true;
}

std::vector<WorkFile> OwnFiles(const std::vector<BYTE>& data) {
    std::vector<WorkFile> files;
    if (data.size() % sizeof(WorkFile) || data.size() / sizeof(WorkFile) > kMaxWorkFiles) return files;
    files.resize(data.size() / sizeof(WorkFile));
    if (!files.empty()) memcpy(files.data(), data.data(), data.size());
    std::vector<WorkFile> own;
    for (const WorkFile& f : files)
        if (f.folder <= 1 && !f.path[MAX_PATH - 1] && OwnWorkName(f.path, f.folder != 0)) own.push_back(f);
    return own;
}
