// A machine with the driver loaded and a bus to give it physical devices, for the tests of port
// creation and naming. Ports are removed again the way the removal request will remove them, so
// that the driver unloads clean.
#pragma once

#include <string>
#include <vector>

#include "driver/port_extension.h"
#include "emu/pnp/simple_bus.h"
#include "tests/driver/driver_fixture.h"

inline constexpr char16_t ArbiterKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter";
inline constexpr char16_t SerialCommKeyPath[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

std::u16string Text(const UNICODE_STRING& text);
// The target of a symbolic link, or "" when there is no such link.
std::u16string LinkTarget(std::u16string_view link);
std::vector<uint8_t> PrivateBitmap();

class PortTest : public DriverTest {
protected:
    ~PortTest() override;

    // A physical device of the bus: instance "USB\VID_22B8&PID_2D91\<serial>".
    PDEVICE_OBJECT Plug(const std::u16string& serial);
    // The hardware key's "Device Parameters" of that device.
    static std::u16string DeviceKey(const std::u16string& serial);
    // AddDevice for `pdo`; the new port device, or null when the driver made none.
    NTSTATUS AddPort(PDEVICE_OBJECT pdo, PDEVICE_OBJECT* port = nullptr);
    static PortExtension* Extension(PDEVICE_OBJECT port);
    // DeletePort for a port this test made.
    void RemovePort(PDEVICE_OBJECT port);

    emu::pnp::SimpleBus bus;
    std::vector<PDEVICE_OBJECT> ports;
};
