"""Fails when a built exe's header says it runs on a Windows older than its
imports need: an older Windows then refuses it with a missing entry point.
Checks too that the header's OS and subsystem versions agree, and that the
embedded manifest's oldest supportedOS is the header's version.
    python3 tests/windows_version.py EXE...
"""
import re
import struct
import sys

# Imports that came after Windows XP, with the first version that has them
# ("Minimum supported client" in the Win32 documentation). A function not
# listed is taken to be older.
NEWER_FUNCTIONS = {
    "GetFinalPathNameByHandleW": (6, 0),
    "GetFileInformationByHandleEx": (6, 0),
    "SetFileInformationByHandle": (6, 0),
    "GetTickCount64": (6, 0),
    "RegGetValueW": (6, 0),
    "DwmSetWindowAttribute": (6, 0),
    "CreateSymbolicLinkW": (6, 0),
    "InitOnceExecuteOnce": (6, 0),
    "AcquireSRWLockExclusive": (6, 0),
    "SleepConditionVariableCS": (6, 0),
    "CancelIoEx": (6, 0),
    "GetSystemTimePreciseAsFileTime": (6, 2),
    "CreateFile2": (6, 2),
    "SetDefaultDllDirectories": (6, 2),
    "GetDpiForWindow": (10, 0),
    "SetThreadDescription": (10, 0),
}
NEWER_DLLS = {"dwmapi.dll": (6, 0)}

SUPPORTED_OS = {
    "e2011457-1546-43c5-a5fe-008deee3d3f0": (6, 0),
    "35138b9a-5d96-4fbd-8e2d-a2440225f93a": (6, 1),
    "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38": (6, 2),
    "1f676c76-80e1-4239-95bb-83d0f6d0da78": (6, 3),
    "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a": (10, 0),
}


def header(data):
    """The optional header's offset, whether it is PE32+, and the sections."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    plus = struct.unpack_from("<H", data, opt)[0] == 0x20B
    table = []
    for at in range(opt + optional_size, opt + optional_size + 40 * sections, 40):
        size, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
        table.append((rva, max(size, raw_size), raw))
    return opt, plus, table


def versions(data):
    """(OS version, subsystem version) from the optional header."""
    opt, _, _ = header(data)
    os_major, os_minor, _, _, sub_major, sub_minor = struct.unpack_from("<6H", data, opt + 40)
    return (os_major, os_minor), (sub_major, sub_minor)


def imports(data):
    """{dll name in lower case: [function names]}, by name only."""
    opt, plus, table = header(data)

    def at(rva):
        for start, size, raw in table:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} in no section")

    def text(rva):
        start = at(rva)
        return data[start:data.index(b"\0", start)].decode("ascii")

    directory = opt + (112 if plus else 96) + 8  # the second data directory
    rva = struct.unpack_from("<I", data, directory)[0]
    found = {}
    entry = at(rva)
    while True:
        lookup, _, _, name, thunks = struct.unpack_from("<5I", data, entry)
        if not name:
            return found
        width, ordinal = (8, 1 << 63) if plus else (4, 1 << 31)
        names = found.setdefault(text(name).lower(), [])
        item = at(lookup or thunks)
        while True:
            value = struct.unpack_from("<Q" if plus else "<I", data, item)[0]
            if not value:
                break
            if not value & ordinal:
                names.append(text(value + 2))  # past the hint
            item += width
        entry += 20


def needed(found):
    """The newest version the imports need, and which import needs it."""
    most, why = (5, 1), "nothing newer than Windows XP"
    for dll, names in found.items():
        for what, version in [(dll, NEWER_DLLS.get(dll))] + [(n, NEWER_FUNCTIONS.get(n)) for n in names]:
            if version and version > most:
                most, why = version, what
    return most, why


def dotted(version):
    return "%d.%d" % version


def problems(data):
    os_version, subsystem = versions(data)
    wrong = []
    if os_version != subsystem:
        wrong.append(f"OS version {dotted(os_version)} and subsystem version {dotted(subsystem)} differ")
    most, why = needed(imports(data))
    if subsystem < most:
        wrong.append(f"the header says {dotted(subsystem)}, but {why} needs {dotted(most)}")
    ids = re.findall(rb'supportedOS\s+Id="\{([0-9a-fA-F-]+)\}"', data)
    listed = [SUPPORTED_OS.get(i.decode().lower()) for i in ids]
    if not listed or None in listed:
        wrong.append(f"the manifest's supportedOS list is {ids}")
    elif min(listed) != subsystem:
        wrong.append(f"the manifest's oldest supportedOS is {dotted(min(listed))}, the header's {dotted(subsystem)}")
    return wrong


def main(paths):
    failed = False
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        wrong = problems(data)
        # The check itself: the same exe marked for Windows XP must fail it.
        opt, _, _ = header(data)
        xp = bytearray(data)
        struct.pack_into("<HH", xp, opt + 40, 5, 1)
        struct.pack_into("<HH", xp, opt + 48, 5, 1)
        if not any("needs" in w for w in problems(bytes(xp))):
            wrong.append("marked for Windows XP, it passes: the imports were not read")
        for w in wrong:
            print(f"{path}: {w}")
        failed = failed or bool(wrong)
        if not wrong:
            print(f"{path}: Windows {dotted(versions(data)[1])}, as its imports need ({needed(imports(data))[1]})")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main(sys.argv[1:])
