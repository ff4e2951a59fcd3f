#!/usr/bin/env bash
# Checks the built driver image: a native-subsystem PE that imports only from the kernel, the HAL
# and the USB bus driver, under undecorated names, relocatable, with a valid checksum, and built
# from objects without static constructors (nothing runs them in a driver).
# Usage: check-pe.sh OBJDUMP IMAGE [OBJECT...]
set -euo pipefail

objdump=$1
image=$2
shift 2

fail() {
  echo "check-pe: $image: $*" >&2
  exit 1
}

headers=$("$objdump" -p "$image")

grep -Eq '^Subsystem[[:space:]]+00000001' <<<"$headers" ||
  fail "subsystem is not native: $(grep -E '^Subsystem' <<<"$headers" || echo none)"

dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
[ -n "$dlls" ] || fail "imports from no module"
for dll in $dlls; do
  case $dll in
    ntoskrnl.exe | HAL.dll | USBD.SYS) ;;
    *) fail "imports from $dll" ;;
  esac
done

# Import entries are "<hint> <name>" lines inside the import tables; the exporting modules know
# their stdcall routines by plain names, so a decorated one would not resolve at load.
decorated=$(awk '/^[[:space:]]*DLL Name:/ {in_table = 1; next}
                 in_table && NF == 0 {in_table = 0}
                 in_table && $NF ~ /@/ {print $NF}' <<<"$headers")
[ -z "$decorated" ] || fail "imports decorated names: ${decorated//$'\n'/ }"

grep -Eq 'Entry 5 [0-9a-fA-F]+ 0*[1-9a-fA-F][0-9a-fA-F]* Base Relocation Directory' <<<"$headers" ||
  fail "has no base relocations, so it cannot be loaded at another address"

# The loader verifies a driver's checksum: 16-bit one's-complement sum of the image with the
# checksum field counted as zero, plus the file length.
stored=$(awk '$1 == "CheckSum" {print $2}' <<<"$headers")
pe_offset=$(od -An -tu4 -j60 -N4 "$image" | tr -d ' ')
checksum_offset=$((pe_offset + 88))
computed=$(od -An -v -tu2 -w2 "$image" | awk -v skip=$((checksum_offset / 2)) '
  NR - 1 != skip && NR - 1 != skip + 1 {sum += $1; if (sum > 65535) sum = sum % 65536 + int(sum / 65536)}
  END {printf "%08x", sum}')
computed=$(printf '%08x' $((0x$computed + $(stat -c %s "$image"))))
[ "${stored,,}" = "$computed" ] || fail "checksum $stored, image sums to $computed"

for object in "$@"; do
  if "$objdump" -h "$object" | grep -Eq '[[:space:]]\.(ctors|init_array)'; then
    fail "$object has static constructors"
  fi
done

echo "check-pe: $image: native subsystem, imports only from ${dlls//$'\n'/ }"
