/*
 * Builds the registration record from the platform layer's reads; Core copies OSVersion, Kernel
 * copies BuildOS, and Platform is fixed at "unknown".
 */
#include "client/system/info.h"

#include "util/version.h"

namespace kelm::system {

Info GetInfo() {
  Info info;
  info.OSVersion = getOSVersion();
  info.Core = info.OSVersion;
  info.CPUs = cpuCount();
  info.BuildOS = std::string(buildOS());
  info.Kernel = info.BuildOS;
  info.Platform = "unknown";
  info.Hostname = hostname();
  info.KelmVersion = ProgramVersion;
  info.OS = getOS();
  return info;
}

}  // namespace kelm::system
