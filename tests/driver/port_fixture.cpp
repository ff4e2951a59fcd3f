/*
 * Implements the helpers and the fixture shared by the port tests: it adds ports to plugged
 * devices, records them in `ports`, and removes what is left when a test ends.
 */
#include "tests/driver/port_fixture.h"

#include <algorithm>

#include "emu/io/device_objects.h"
#include "emu/io/object_namespace.h"
#include "emu/pnp/device_arrival.h"
#include "emu/pnp/device_keys.h"

namespace {

constexpr char16_t InstancePrefix[] = u"USB\\VID_22B8&PID_2D91\\";

}  // namespace

std::u16string Text(const UNICODE_STRING& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.Buffer), text.Length / sizeof(WCHAR));
}

std::u16string LinkTarget(std::u16string_view link) {
    std::u16string target;
    return emu::io::SymbolicLinkTarget(link, &target) ? target : std::u16string();
}

std::vector<uint8_t> PrivateBitmap() {
    std::optional<emu::registry::Value> value = emu::registry::Get(ServiceKey, u"ComDB");
    return value ? value->data : std::vector<uint8_t>{};
}

// Runs before `bus` and the base fixture are destroyed, so the ports go while the driver and their
// physical devices still exist.
PortTest::~PortTest() {
    while (!ports.empty()) RemovePort(ports.back());
}

PDEVICE_OBJECT PortTest::Plug(const std::u16string& serial) { return bus.Plug(InstancePrefix + serial); }

std::u16string PortTest::DeviceKey(const std::u16string& serial) {
    return emu::pnp::DeviceParametersPath(InstancePrefix + serial);
}

NTSTATUS PortTest::AddPort(PDEVICE_OBJECT pdo, PDEVICE_OBJECT* port) {
    NTSTATUS status = emu::pnp::AddDevice(driver, pdo);
    PDEVICE_OBJECT top = pdo == nullptr ? nullptr : emu::io::TopOfStack(pdo);
    // Judged by the stack and not by the status: anything above `pdo` counts as the new port, so
    // `pdo` must have nothing on it beforehand.
    PDEVICE_OBJECT made = top != nullptr && top != pdo ? top : nullptr;
    if (made != nullptr) ports.push_back(made);
    if (port != nullptr) *port = made;
    return status;
}

PortExtension* PortTest::Extension(PDEVICE_OBJECT port) { return static_cast<PortExtension*>(port->DeviceExtension); }

void PortTest::RemovePort(PDEVICE_OBJECT port) {
    ports.erase(std::remove(ports.begin(), ports.end(), port), ports.end());
    DeletePort(port);
}
