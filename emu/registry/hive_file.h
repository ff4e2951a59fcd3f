// Saving the hive to a file and loading it back, so that a machine keeps its registry (a
// handset its COM number) from one run to the next. Volatile keys (all of
// "\Registry\Machine\HARDWARE") are not saved: a loaded hive gets them fresh, as at a boot.
//
// The file is UTF-8 text:
//
//   COMX registry hive 1
//   # a comment; blank lines are ignored
//   [\Registry\Machine\System\CurrentControlSet\Services\comx]
//   "Start"=dword:00000003
//   "ImagePath"=expand_sz:"system32\\DRIVERS\\comx.sys"
//   "ComDB"=binary:20 00 00 00
//   "Names"=multi_sz:"first" "second"
//   ""=sz:"the key's default value"
//   "Odd"=hex(4):01 02
//
// Every key is a line with its path in brackets, parents before children, followed by its
// values in the order they were created. Each value is a quoted name, '=', and a type with
// its data:
//   dword:, qword:      REG_DWORD of 4 bytes, REG_QWORD of 8 bytes, in hexadecimal
//   sz:, expand_sz:     REG_SZ, REG_EXPAND_SZ: a quoted text followed by one NUL in the data
//   multi_sz:           REG_MULTI_SZ: quoted texts, none empty, each followed by a NUL, and a NUL
//   binary:             REG_BINARY: hexadecimal bytes separated by spaces
//   hex(<type>):        any type (decimal) with any bytes: written whenever the forms above
//                       would not give back exactly the stored bytes
// In quoted texts \\ \" \n \r \t stand for themselves and \uXXXX for any UTF-16 unit; in key
// paths %XXXX stands for a UTF-16 unit (used for '%' and control characters).
#pragma once

#include <string>

namespace emu::registry {

// Writes the current hive to `file` (through a temporary file, so a failed save leaves the
// old file whole); false with a message in `error` when it cannot.
bool SaveHive(const std::string& file, std::string* error);

// Replaces the current hive with the one in `file`; false, with the file, line and reason in
// `error` and the hive unchanged, when the file cannot be read or is not a hive. Call it once
// the machine has booted: a hive belongs to the boot it is loaded in.
bool LoadHive(const std::string& file, std::string* error);

}  // namespace emu::registry
