// Registration of this machine with the management service.
#include <cstdio>

#include "client/cmd/detail/handlers.h"
#include "client/cmd/detail/key_args.h"
#include "client/internal/config.h"
#include "client/internal/management.h"
#include "client/system/info.h"
#include "util/format.h"
#include "util/key.h"

namespace kelm::cli {
namespace {

// Every outcome of initCmd, errors included, goes to standard output through this function.
// initCmd returns nothing, so a failure is shown but not reported to the caller.
void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void initCmd(const Flags& flags) {
  // Read before anything is written: a key file that cannot be read leaves
  // no configuration file behind.
  auto args = ConfigArguments(flags);
  if (!args) return Print(args.error().Message() + "\n");
  auto setup_key = SetupKeyArgument(flags);
  if (!setup_key) return Print(setup_key.error().Message() + "\n");

  auto config = internal::GetConfig(args->server_host, flags.ConfigPath, args->pre_shared_key);
  if (!config) return Print(util::Sprintf("get config file: %v", config.error()));

  auto key = util::ParseKey(config->PrivateKey);
  if (!key) return Print(util::Sprintf("failed parsing Wireguard key: [%s]", key.error()));
  // Only the public key, derived from the stored private key, goes into the request.
  std::string public_key = key->PublicKey().String();

  system::Info info = system::GetInfo();
  auto request = internal::RequestBody({{"hostname", info.Hostname},
                                        {"os", info.OS},
                                        {"pubkey", public_key},
                                        {"setupkey", *setup_key},
                                        {"version", info.KelmVersion}});
  if (!request) return Print(request.error().Message() + "\n");

  auto text = internal::HttpPost(internal::RegisterURL(config->ServerAddr), *request);
  if (!text) return Print(text.error().Message() + "\n");
  auto answer = internal::ParseAnswer(*text);
  if (!answer) return Print(answer.error().Message() + "\n");

  // An answer can arrive and parse yet still carry an err member. A non-empty one ends the command
  // before SetConfig writes anything.
  std::string err = internal::MemberText(*answer, "err");
  if (!err.empty()) return Print(err + "\n");

  // The address from the answer is stored together with the same server and key arguments, and
  // only after a registration without error.
  std::string addr = internal::MemberText(*answer, "addr");
  if (Error e =
          internal::SetConfig(args->server_host, flags.ConfigPath, args->pre_shared_key, addr)) {
    return Print(e.Message() + "\n");
  }
  Print("register success\n");
}

}  // namespace kelm::cli
