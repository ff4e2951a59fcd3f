/* A serial program as it is written for Windows: it opens the first COM port, sets 115200 8N1
 * with RTS/CTS handshake and timeouts, talks to the modem with AT commands, dials and waits
 * (overlapped) for the carrier, then hangs up. Built against the Win32 serial API alone. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static void Report(const char* what) { printf("%s failed: error %lu\n", what, (unsigned long)GetLastError()); }

/* Sends a command line and reads the answer until "OK", "CONNECT" or a read that times out. */
static BOOL Command(HANDLE port, const char* command, char* answer, DWORD size) {
    DWORD written = 0;
    DWORD used = 0;
    char line[64];
    snprintf(line, sizeof line, "%s\r", command);
    if (!WriteFile(port, line, (DWORD)strlen(line), &written, NULL) || written != strlen(line)) {
        Report("WriteFile");
        return FALSE;
    }
    while (used + 1 < size) {
        DWORD got = 0;
        if (!ReadFile(port, answer + used, size - 1 - used, &got, NULL)) {
            Report("ReadFile");
            return FALSE;
        }
        if (got == 0) break;
        used += got;
        answer[used] = '\0';
        if (strstr(answer, "OK\r\n") != NULL || strstr(answer, "CONNECT") != NULL) break;
    }
    answer[used] = '\0';
    return TRUE;
}

static void Show(const char* command, const char* answer) {
    printf("> %s\n", command);
    for (const char* c = answer; *c != '\0'; ++c) {
        if (*c != '\r') putchar(*c);
    }
}

int main(void) {
    char ports[256];
    if (QueryDosDeviceA(NULL, ports, sizeof ports) == 0) {
        Report("QueryDosDevice");
        return 1;
    }
    char name[sizeof ports + 4];
    snprintf(name, sizeof name, "\\\\.\\%s", ports);
    HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        Report("CreateFile");
        return 1;
    }
    printf("Opened %s\n", name);

    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb) || !BuildCommDCBA("baud=115200 parity=n data=8 stop=1", &dcb)) {
        Report("GetCommState");
        return 1;
    }
    dcb.fOutxCtsFlow = TRUE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    if (!SetCommState(port, &dcb)) {
        Report("SetCommState");
        return 1;
    }
    printf("Line: %lu baud, %u data bits, parity %u, stop bits code %u, RTS/CTS handshake\n",
           (unsigned long)dcb.BaudRate, dcb.ByteSize, dcb.Parity, dcb.StopBits);

    COMMTIMEOUTS timeouts = {50, 0, 2000, 0, 2000};
    if (!SetCommTimeouts(port, &timeouts)) {
        Report("SetCommTimeouts");
        return 1;
    }

    /* Requests on an overlapped handle without an OVERLAPPED are waited for here. */
    char answer[512];
    static const char* const commands[] = {"ATE0", "ATI", "AT+CGMI"};
    for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
        if (!Command(port, commands[i], answer, sizeof answer)) return 1;
        Show(commands[i], answer);
    }

    if (!SetCommMask(port, EV_RLSD)) {
        Report("SetCommMask");
        return 1;
    }
    OVERLAPPED wait;
    memset(&wait, 0, sizeof wait);
    wait.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD events = 0;
    if (!WaitCommEvent(port, &events, &wait) && GetLastError() != ERROR_IO_PENDING) {
        Report("WaitCommEvent");
        return 1;
    }
    if (!Command(port, "ATD5551234", answer, sizeof answer)) return 1;
    Show("ATD5551234", answer);
    if (WaitForSingleObject(wait.hEvent, 5000) != WAIT_OBJECT_0) {
        printf("No carrier within 5 s\n");
        return 1;
    }
    DWORD transferred = 0;
    DWORD modem = 0;
    if (!GetOverlappedResult(port, &wait, &transferred, FALSE) || !GetCommModemStatus(port, &modem)) {
        Report("GetOverlappedResult");
        return 1;
    }
    printf("Event mask 0x%04lx: carrier %s\n", (unsigned long)events, (modem & MS_RLSD_ON) ? "detected" : "lost");

    if (!EscapeCommFunction(port, CLRDTR)) {
        Report("EscapeCommFunction");
        return 1;
    }
    printf("DTR dropped: hung up\n");
    CloseHandle(wait.hEvent);
    CloseHandle(port);
    return 0;
}
