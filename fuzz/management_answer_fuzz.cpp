// A management answer, read by the functions that the run loop calls for
// "/v1/getWgConf" and "/v1/getTurns" and that the polling calls for
// "/v1/getAllPeers" and "/v1/syncPeers". Every reading is applied to each
// input: the service decides what it sends, not the path that was asked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/internal/management.h"
#include "client/internal/management_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm::internal;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each reader takes what ParseAnswer takes, and only an object.
  auto answer = ParseAnswer(text);
  if (answer && !answer->is_object()) __builtin_trap();

  auto conf = ReadWgConf(text);
  if (conf && !answer) __builtin_trap();

  auto turns = ReadTurns(text);
  if (turns) {
    if (!answer) __builtin_trap();
    for (const auto& url : turns->Turns) {
      if (!url.IsTURN()) __builtin_trap();
    }
    for (const auto& url : turns->Stuns) {
      if (url.IsTURN() || !url.Username.empty() || !url.Password.empty()) __builtin_trap();
    }
  }

  auto peers = ReadPeers(text);
  if (peers.ok() != answer.ok()) __builtin_trap();
  return 0;
}
