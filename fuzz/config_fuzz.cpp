// The configuration file as a load reads it: the bytes parsed as JSON and
// read into a Config by the file's reading rules. What loads must be
// written and read back to the same record, as a rewrite of the file does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/internal/config.h"
#include "util/json_file.h"

namespace {

bool Same(const kelm::internal::Config& a, const kelm::internal::Config& b) {
  return a.PrivateKey == b.PrivateKey && a.PreSharedKey == b.PreSharedKey &&
         a.ServerAddr == b.ServerAddr && a.WgIface == b.WgIface && a.WgAddr == b.WgAddr &&
         a.WgPort == b.WgPort && a.IFaceBlackList == b.IFaceBlackList;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kelm::util::ParseJson(text);
  if (!value) return 0;
  auto config = kelm::internal::FromJson(*value);
  if (!config) return 0;
  // The file form, as WriteJson writes it.
  std::string written = kelm::internal::ToJson(*config).dump(4);
  auto reread = kelm::util::ParseJson(written);
  if (!reread) __builtin_trap();
  auto again = kelm::internal::FromJson(*reread);
  if (!again || !Same(*again, *config)) __builtin_trap();
  return 0;
}
