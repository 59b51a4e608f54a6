#include "client/system/windows_product.h"

#include <charconv>

namespace kelm::system {

std::string windowsProductName(std::string_view product, std::string_view build) {
  std::string name(product);
  constexpr std::string_view kTen = "Windows 10";
  auto at = name.find(kTen);
  if (at == std::string::npos) return name;
  long long number = 0;
  const char* end = build.data() + build.size();
  auto [ptr, ec] = std::from_chars(build.data(), end, number);
  if (ec != std::errc() || ptr != end || build.empty()) return name;
  if (number >= 22000) name.replace(at, kTen.size(), "Windows 11");
  return name;
}

}  // namespace kelm::system
