// The i686 sizes of the select-interface requests and descriptors the driver builds and walks
// (the fixed URB sizes are checked with the other structures in sizes.cpp).
#include "platform/usb.h"

static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(3) == 56 + 20 * 2);
static_assert(static_cast<unsigned short>(GET_SELECT_INTERFACE_REQUEST_SIZE(0)) == 36);
static_assert(GET_USBD_INTERFACE_SIZE(3) == 36 + 20 * 2);
static_assert(GET_USBD_INTERFACE_SIZE(0) == 16);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
