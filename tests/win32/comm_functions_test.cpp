// The communications functions on a real port: settings, events, status, lines and properties.
#include <cstring>
#include <string>
#include <vector>

#include "tests/win32/win32_fixture.h"

namespace {

class OpenModem : public Win32Test {
protected:
    void SetUp() override {
        Win32Test::SetUp();
        port = OpenPort(true);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(port));
        }
        Win32Test::TearDown();
    }
    // Sends a command line and waits 200 ms of virtual time for the answer.
    std::string Command(const char* line) {
        SetReadTimeouts(port, 200);
        DWORD count = 0;
        EXPECT_TRUE(WriteFile(port, line, static_cast<DWORD>(std::strlen(line)), &count, nullptr)) << GetLastError();
        char answer[256];
        EXPECT_TRUE(ReadFile(port, answer, sizeof answer, &count, nullptr)) << GetLastError();
        return std::string(answer, count);
    }
    HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(OpenModem, SetCommStateReachesTheHandsetAndReadsBack) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb)) << GetLastError();
    EXPECT_EQ(dcb.DCBlength, sizeof dcb);
    ASSERT_TRUE(BuildCommDCBA("baud=115200 parity=n data=8 stop=1", &dcb));
    dcb.fOutxCtsFlow = TRUE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.EvtChar = '\n';
    ASSERT_TRUE(SetCommState(port, &dcb)) << GetLastError();

    DCB back{};
    ASSERT_TRUE(GetCommState(port, &back));
    EXPECT_EQ(back.BaudRate, 115200u);
    EXPECT_EQ(back.ByteSize, 8);
    EXPECT_EQ(back.Parity, NOPARITY);
    EXPECT_EQ(back.fOutxCtsFlow, 1u);
    EXPECT_EQ(back.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
    EXPECT_EQ(back.EvtChar, '\n');
    // SET_LINE_CODING: dwDTERate 115200 little-endian, one stop bit, no parity, 8 data bits.
    const std::vector<uint8_t> coding = Handset()->LineCoding();
    EXPECT_EQ(coding, (std::vector<uint8_t>{0x00, 0xC2, 0x01, 0x00, 0, 0, 8}));
}

TEST_F(OpenModem, ARefusedSettingLeavesThePortAsItWas) {
    DCB before{};
    ASSERT_TRUE(GetCommState(port, &before));
    const std::vector<uint8_t> coding = Handset()->LineCoding();
    struct Case {
        const char* what;
        void (*spoil)(DCB*);
    };
    const Case cases[] = {
        {"word length", [](DCB* d) { d->ByteSize = 3; }},
        {"stop bits", [](DCB* d) { d->StopBits = 7; }},
        {"parity", [](DCB* d) { d->Parity = 9; }},
        {"DTR mode", [](DCB* d) { d->fDtrControl = 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DCB dcb = before;
        dcb.BaudRate = 19200;  // accepted first, then put back
        c.spoil(&dcb);
        if (SetCommState(port, &dcb)) {
            ADD_FAILURE() << "accepted";
            ASSERT_TRUE(SetCommState(port, &before));
            continue;
        }
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        DCB now{};
        ASSERT_TRUE(GetCommState(port, &now));
        EXPECT_EQ(std::memcmp(&now, &before, sizeof now), 0);
        EXPECT_EQ(Handset()->LineCoding(), coding);
    }
}

TEST_F(OpenModem, TimeoutsMaskQueueAndProperties) {
    COMMTIMEOUTS set{10, 20, 30, 40, 50};
    ASSERT_TRUE(SetCommTimeouts(port, &set));
    COMMTIMEOUTS got{};
    ASSERT_TRUE(GetCommTimeouts(port, &got));
    EXPECT_EQ(std::memcmp(&set, &got, sizeof set), 0);
    COMMTIMEOUTS refused{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0};
    EXPECT_FALSE(SetCommTimeouts(port, &refused));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_RLSD | EV_ERR));
    DWORD mask = 0;
    ASSERT_TRUE(GetCommMask(port, &mask));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR | EV_RLSD | EV_ERR));

    ASSERT_TRUE(SetupComm(port, 8192, 4096)) << GetLastError();
    COMMPROP prop{};
    ASSERT_TRUE(GetCommProperties(port, &prop)) << GetLastError();
    EXPECT_EQ(prop.wPacketLength, sizeof(COMMPROP));
    EXPECT_NE(prop.dwSettableBaud, 0u);
    EXPECT_NE(prop.dwMaxBaud, 0u);
    EXPECT_GE(prop.dwCurrentRxQueue, 8192u);
}

TEST_F(OpenModem, WaitCommEventForTheCarrierOfADial) {
    ASSERT_TRUE(SetCommMask(port, EV_RLSD));
    OVERLAPPED wait{};
    wait.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD events = 0;
    ASSERT_FALSE(WaitCommEvent(port, &events, &wait));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD modem = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &modem));
    EXPECT_EQ(modem & MS_RLSD_ON, 0u);

    EXPECT_NE(Command("ATD123\r").find("CONNECT"), std::string::npos);
    ASSERT_EQ(WaitForSingleObject(wait.hEvent, 1000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD count = 0;
    ASSERT_TRUE(GetOverlappedResult(port, &wait, &count, FALSE)) << GetLastError();
    EXPECT_EQ(events, static_cast<DWORD>(EV_RLSD));
    EXPECT_EQ(count, sizeof(DWORD));
    ASSERT_TRUE(GetCommModemStatus(port, &modem));
    EXPECT_NE(modem & MS_RLSD_ON, 0u);

    // Dropping DTR hangs the modem up: the carrier goes.
    ASSERT_FALSE(WaitCommEvent(port, &events, &wait));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(EscapeCommFunction(port, CLRDTR));
    EXPECT_FALSE(Handset()->Dtr());
    ASSERT_TRUE(GetOverlappedResult(port, &wait, &count, TRUE)) << GetLastError();
    ASSERT_TRUE(GetCommModemStatus(port, &modem));
    EXPECT_EQ(modem & MS_RLSD_ON, 0u);
    CloseHandle(wait.hEvent);
}

TEST_F(OpenModem, EscapeFunctionsDriveTheLines) {
    ASSERT_TRUE(EscapeCommFunction(port, CLRRTS));
    EXPECT_FALSE(Handset()->Rts());
    ASSERT_TRUE(EscapeCommFunction(port, SETRTS));
    EXPECT_TRUE(Handset()->Rts());
    ASSERT_TRUE(EscapeCommFunction(port, CLRDTR));
    EXPECT_FALSE(Handset()->Dtr());
    ASSERT_TRUE(EscapeCommFunction(port, SETDTR));
    EXPECT_TRUE(Handset()->Dtr());
    ASSERT_TRUE(SetCommBreak(port));
    DWORD errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    ASSERT_TRUE(ClearCommBreak(port));
    ASSERT_TRUE(EscapeCommFunction(port, SETXOFF));
    ASSERT_TRUE(EscapeCommFunction(port, SETXON));
    for (DWORD bad : {0u, 10u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(EscapeCommFunction(port, bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST_F(OpenModem, ClearCommErrorReportsAnOverrunOnceAndClearsIt) {
    Handset()->SetSerialState(emu::handset::kOverRun);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, 100);  // the notification's way to the port, in virtual time
    DWORD errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(port, &errors, &stat)) << GetLastError();
    EXPECT_EQ(errors, static_cast<DWORD>(CE_OVERRUN));
    ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
    CloseHandle(never);
}

class Loopback : public Win32Test {
protected:
    Loopback() : Win32Test("loopback") {}
};

TEST_F(Loopback, WaitCommEventForReceivedBytesAndAnImmediateChar) {
    HANDLE port = OpenPort(true);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    OVERLAPPED wait{};
    wait.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD events = 0;
    ASSERT_FALSE(WaitCommEvent(port, &events, &wait));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(TransmitCommChar(port, 'Z')) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(wait.hEvent, 1000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD count = 0;
    ASSERT_TRUE(GetOverlappedResult(port, &wait, &count, FALSE));
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));

    SetReadTimeouts(port, 0);
    char got[4];
    ASSERT_TRUE(ReadFile(port, got, sizeof got, &count, nullptr)) << GetLastError();
    EXPECT_EQ(std::string(got, count), "Z");

    // A wait without an OVERLAPPED on an overlapped handle is waited for here.
    ASSERT_TRUE(WriteFile(port, "!", 1, &count, nullptr));
    ASSERT_TRUE(WaitCommEvent(port, &events, nullptr)) << GetLastError();
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_FALSE(WaitCommEvent(port, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(wait.hEvent);
    CloseHandle(port);
}

}  // namespace
