/*
 * Defines the error value that WGClient::GetDevice returns for a name no device has.
 */
#include "iface/wgctrl.h"

namespace kelm::iface {

const Error ErrDeviceNotExist = NewError("device does not exist");

}  // namespace kelm::iface
