// The tunnel adapter as the system makes it: created under a name, read
// for its id, set up, closed. One implementation per platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "iface/iface.h"
#include "util/result.h"

namespace kelm::iface {

class Adapter : public NetInterface {
 public:
  // The system's id of the interface, by which its addresses and DNS
  // servers are set (the interface index here).
  virtual Result<uint64_t> LUID() const = 0;
  // Brings the adapter up.
  virtual Error SetUp() = 0;
  // The interface GUID in its registry text form.
  virtual std::string GUID() const = 0;
};

// A new adapter named name. tunnelType and the requested GUID (registry
// text form) name it to the system where the system has such names.
Result<std::unique_ptr<Adapter>> CreateAdapter(const std::string& name,
                                               const std::string& tunnelType,
                                               const std::string& guid);

}  // namespace kelm::iface
