// Opening a port by its DOS name, reading, writing and flushing it, and the list of COM names.
#include <cctype>
#include <string>
#include <vector>

#include "emu/io/object_namespace.h"
#include "emu/pnp/com_port_listing.h"
#include "host/win32/handle_table.h"
#include "host/win32/last_error.h"
#include "host/win32/machine_host.h"
#include "host/win32/overlapped_io.h"
#include "host/win32/text.h"

namespace comx::win32 {
namespace {

constexpr char16_t kDosDevices[] = u"\\DosDevices\\";
constexpr char16_t kDevicePrefix[] = u"\\\\.\\";
constexpr unsigned kReservedComMax = 9;  // COM1 to COM9 need no "\\.\" prefix

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The object name a Win32 name opens: "\\.\NAME" is the DOS device NAME; COM1 to COM9, with
// or without a colon, are DOS devices wherever they are named. Anything else would be a file.
bool DosDeviceName(const std::u16string& name, std::u16string* device) {
    const std::u16string prefix(kDevicePrefix);
    if (name.compare(0, prefix.size(), prefix) == 0) {
        std::u16string rest = name.substr(prefix.size());
        for (char16_t c : rest) {
            if (IsSeparator(c)) return false;
        }
        if (rest.empty()) return false;
        *device = kDosDevices + rest;
        return true;
    }
    std::u16string bare = name;
    if (!bare.empty() && bare.back() == u':') bare.pop_back();
    if (bare.size() != 4) return false;
    const auto lower = [](char16_t c) { return c < 0x80 ? static_cast<char16_t>(std::tolower(c)) : c; };
    if (lower(bare[0]) != u'c' || lower(bare[1]) != u'o' || lower(bare[2]) != u'm') return false;
    if (bare[3] < u'1' || bare[3] > u'0' + kReservedComMax) return false;
    *device = kDosDevices + bare;
    return true;
}

HANDLE OpenPort(const std::u16string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string device;
    if (!DosDeviceName(name, &device)) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!EnterMachine()) return INVALID_HANDLE_VALUE;
    emu::io::OpenParameters parameters;
    parameters.desiredAccess = access;
    parameters.shareAccess = static_cast<USHORT>(share);
    parameters.createOptions = FILE_NON_DIRECTORY_FILE;
    std::unique_ptr<emu::io::File> file;
    const NTSTATUS status = emu::io::File::Open(device, parameters, &file);
    if (!NT_SUCCESS(status)) {
        FailStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(std::make_shared<PortObject>(std::move(file), (flags & FILE_FLAG_OVERLAPPED) != 0));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Appends `text` and a NUL to a multi-string buffer of `capacity` characters.
bool Append(const std::string& text, LPSTR buffer, DWORD capacity, DWORD* used) {
    if (*used + text.size() + 1 > capacity) return false;
    for (char c : text) buffer[(*used)++] = c;
    buffer[(*used)++] = '\0';
    return true;
}

}  // namespace
}  // namespace comx::win32

using namespace comx::win32;

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    if (lpFileName == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return OpenPort(Widen(lpFileName), dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    if (lpFileName == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return OpenPort(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    auto port = LookUpPort(hFile);
    if (port == nullptr) return FALSE;
    if (lpBuffer == nullptr && nNumberOfBytesToRead > 0) return Fail(ERROR_NOACCESS);
    return Issue(port, emu::io::ReadRequest(lpBuffer, nNumberOfBytesToRead), lpOverlapped, lpNumberOfBytesRead);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    auto port = LookUpPort(hFile);
    if (port == nullptr) return FALSE;
    if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) return Fail(ERROR_NOACCESS);
    return Issue(port, emu::io::WriteRequest(lpBuffer, nNumberOfBytesToWrite), lpOverlapped, lpNumberOfBytesWritten);
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    auto port = LookUpPort(hFile);
    if (port == nullptr) return FALSE;
    return Issue(port, emu::io::FlushRequest(), nullptr, nullptr);
}

DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax) {
    if (lpTargetPath == nullptr && ucchMax > 0) {
        Fail(ERROR_NOACCESS);
        return 0;
    }
    if (!EnterMachine()) return 0;
    std::vector<std::string> names;
    if (lpDeviceName == nullptr) {
        for (const emu::pnp::ComPortInterface& port : emu::pnp::EnabledComPorts()) {
            std::u16string target;
            if (!port.portName.empty() && emu::io::SymbolicLinkTarget(kDosDevices + port.portName, &target)) {
                names.push_back(Narrow(port.portName));
            }
        }
    } else {
        std::u16string target;
        if (!emu::io::SymbolicLinkTarget(kDosDevices + Widen(lpDeviceName), &target)) {
            Fail(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        names.push_back(Narrow(target));
    }
    DWORD used = 0;
    for (const std::string& name : names) {
        if (!Append(name, lpTargetPath, ucchMax, &used)) {
            Fail(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
    }
    if (used + 1 > ucchMax) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    lpTargetPath[used++] = '\0';
    SetLastError(ERROR_SUCCESS);
    return used;
}

}
