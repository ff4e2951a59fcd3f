/* A program that ends with its port open and a read pending on it, as programs do: the library
 * stops the machine in order as the program exits. */
#include <stdio.h>
#include <windows.h>

static char buffer[16];
static OVERLAPPED pending;

int main(void) {
    char list[64];
    char name[80];
    if (QueryDosDeviceA(NULL, list, sizeof list) == 0) return 1;
    snprintf(name, sizeof name, "\\\\.\\%s", list);
    HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    if (port == INVALID_HANDLE_VALUE) return 1;
    COMMTIMEOUTS none = {0, 0, 0, 0, 0};
    if (!SetCommTimeouts(port, &none)) return 1;
    if (ReadFile(port, buffer, sizeof buffer, NULL, &pending) || GetLastError() != ERROR_IO_PENDING) return 1;
    puts("left open");
    return 0;
}
