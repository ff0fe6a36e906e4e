// The records earlier versions kept in the registry, one value a copy for its
// files and one for its drawing: still read, so their drawings come back, and
// removed with the rest.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

// A copy's two values; false when the key is not there.
bool ReadLegacyHalves(const std::wstring& copy, std::vector<BYTE>* files, std::vector<BYTE>* drawing);
// The copies the values name, a name for each value.
std::vector<std::wstring> LegacyNames();
// Deletes a copy's drawing value and, with `files`, its list too.
void DeleteLegacyValues(const std::wstring& copy, bool files);
// The key, and its parents of the company's name, go once nothing is left in them.
void RemoveLegacyKeyIfEmpty();
