/*
 * Defines the error Status returns for a service that does not exist.
 */
#include "client/service/service.h"

namespace kelm::service {

const Error ErrNotInstalled = NewError("the service is not installed");

}  // namespace kelm::service
