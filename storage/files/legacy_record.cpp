/*
 * Reads, lists and deletes the registry values holding a copy's record: its files under the copy's
 * name, its drawing under that name plus a suffix. record.cpp falls back on them when no record
 * file of the copy parses, and deletes them once one is written in their place. No key stays open
 * between calls.
 */
#include "storage/files/legacy_record.h"

#include <cwchar>

namespace {

const wchar_t kRecordKey[] = L"Software\\Corvanta\\Nubrel\\Copies";
const wchar_t kDrawingSuffix[] = L":drawing";

HKEY OpenLegacyKey(REGSAM access) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, access, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

std::vector<BYTE> ReadValue(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    std::vector<BYTE> data;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY)
        return data;
    data.resize(size);
    // The call sets size to what it really read, so the resize below trims to that; a failed read
    // gives empty data.
    if (RegQueryValueExW(key, name, nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS) size = 0;
    data.resize(size);
    return data;
}

}  // namespace

bool ReadLegacyHalves(const std::wstring& copy, std::vector<BYTE>* files, std::vector<BYTE>* drawing) {
    HKEY key = OpenLegacyKey(KEY_QUERY_VALUE);
    if (!key) return false;
    *files = ReadValue(key, copy.c_str());
    *drawing = ReadValue(key, (copy + kDrawingSuffix).c_str());
    RegCloseKey(key);
    return true;
}

std::vector<std::wstring> LegacyNames() {
    std::vector<std::wstring> names;
    HKEY key = OpenLegacyKey(KEY_QUERY_VALUE);
    if (!key) return names;
    const size_t suffix = wcslen(kDrawingSuffix);
    wchar_t name[128];
    for (DWORD i = 0;; ++i) {
        DWORD length = 128;
        LSTATUS status = RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) continue;
        std::wstring value(name, length);
        // With "1.a:drawing", 11 characters, the last 8 match and "1.a" is listed. A copy with
        // both values is listed twice, and RecordedNames drops the repeat.
        bool drawing = value.size() > suffix && value.compare(value.size() - suffix, suffix, kDrawingSuffix) == 0;
        names.push_back(drawing ? value.substr(0, value.size() - suffix) : value);
    }
    RegCloseKey(key);
    return names;
}

void DeleteLegacyValues(const std::wstring& copy, bool files) {
    HKEY key = OpenLegacyKey(KEY_SET_VALUE);
    if (!key) return;
    RegDeleteValueW(key, (copy + kDrawingSuffix).c_str());
    if (files) RegDeleteValueW(key, copy.c_str());
    RegCloseKey(key);
}

void RemoveLegacyKeyIfEmpty() {
    const wchar_t* keys[] = {kRecordKey, L"Software\\Corvanta\\Nubrel", L"Software\\Corvanta"};
    // Innermost first, since a parent still counts its child as a subkey; the first key that has
    // to stay ends the walk.
    for (const wchar_t* path : keys) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) break;
        // Starting at 1, the counts keep the key if the query fails.
        DWORD subkeys = 1, values = 1;
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
        if (subkeys || values || RegDeleteKeyW(HKEY_CURRENT_USER, path) != ERROR_SUCCESS) break;
    }
}
