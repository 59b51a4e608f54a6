// The client configuration file, config.json.
//
// There is no cache: every caller loads the file anew and gets a record of
// its own. Several processes may load and rewrite the file at once; each
// write replaces the whole file, and the last one wins.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace kelm::internal {

struct Config {
  std::string PrivateKey;
  std::string PreSharedKey;
  std::string ServerAddr;
  std::string WgIface;
  std::string WgAddr;
  int64_t WgPort = 0;
  // Prefixes of interface names that ICE must not use. An absent list and
  // an empty one both hold no prefix but are written differently.
  std::optional<std::vector<std::string>> IFaceBlackList;
};

// The server host used when neither the command line nor the file names
// one (a build setting).
const char* DefaultServerHost();

// The value of --preshared-key that keeps the stored pre-shared key (and
// stores none in a new file).
inline constexpr const char* kPreSharedKeyMask = "**********";

// The record in the file form: members named and ordered as the fields.
nlohmann::ordered_json ToJson(const Config& config);
// The reading rules of the file: member names match fields whatever their
// letter case, other members are ignored, missing and null members leave
// the field empty, and a member of the wrong JSON kind fails.
Result<Config> FromJson(const nlohmann::ordered_json& value);

// Loads the file at path, creating it with a fresh key and the defaults
// when it does not exist. An empty server host keeps the stored one (a new
// file, or one that names none, gets the built-in one); an absent
// pre-shared key, or the mask, keeps the stored one (a new file gets none),
// and an empty one clears it.
Result<Config> GetConfig(const std::string& server_host, const std::string& path,
                         const std::optional<std::string>& pre_shared_key);

// Loads an existing file and applies the server host and pre-shared key to
// it (an absent key keeps the stored one), writing the file back when
// anything changed or a default was filled in.
Result<Config> ReadConfig(const std::string& server_host, const std::string& path,
                          const std::optional<std::string>& pre_shared_key);

// GetConfig, then stores a non-empty tunnel address, and writes the file.
Error SetConfig(const std::string& server_host, const std::string& path,
                const std::optional<std::string>& pre_shared_key, const std::string& wg_addr);

Result<Config> createNewConfig(const std::string& server_host, const std::string& path,
                               const std::string& pre_shared_key);

// A fresh Curve25519 private key as key text.
std::string generateKey();

}  // namespace kelm::internal
