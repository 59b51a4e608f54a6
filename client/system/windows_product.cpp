/*
 * Renames the product from its build; the product is searched before the build is parsed, so a
 * product without "Windows 10" comes back unchanged whatever the build.
 */
#include "client/system/detail/windows_product.h"

#include "util/strings.h"

namespace kelm::system {

std::string windowsProductName(std::string_view product, std::string_view build) {
  std::string name(product);
  constexpr std::string_view kTen = "Windows 10";
  auto at = name.find(kTen);
  if (at == std::string::npos) return name;
  auto number = util::ParseNumber<long long>(build);
  if (!number) return name;
  if (*number >= 22000) name.replace(at, kTen.size(), "Windows 11");
  return name;
}

}  // namespace kelm::system
