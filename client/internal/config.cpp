/*
 * Reads, fills in and writes the client configuration file. FromJson and ToJson convert between
 * the file's JSON and Config, and the Read helpers allow one JSON kind per field. GetConfig
 * creates the file through createNewConfig when it is missing; otherwise ReadConfig applies the
 * caller's server host and pre-shared key, fills empty defaults and writes back only on a change.
 * SetConfig adds a tunnel address on top of GetConfig.
 */
#include "client/internal/config.h"

#include <algorithm>
#include <cctype>

#include "util/fs.h"
#include "util/json_file.h"
#include "util/key.h"
#include "util/log.h"
#include "util/status_error.h"

namespace kelm::internal {
namespace {

using nlohmann::ordered_json;

constexpr const char* kDefaultWgIface = "ZevuZor";
constexpr const char* kDefaultWgAddr = "100.100.0.1/24";
constexpr int64_t kDefaultWgPort = 55555;

// Written into every new file as its IFaceBlackList.
const std::vector<std::string>& DefaultBlackList() {
  static const std::vector<std::string> list = {"ZevuZor",  "vq",  "utun", "tun0",      "zt",
                                                "ZeroTier", "wg",  "ts",   "Tailscale", "tailscale",
                                                "docker",   "vet", "br-"};
  return list;
}

enum class Exists { kYes, kNo, kUnknown };

// kNo when the file or a folder on its path is missing; kUnknown when the
// file cannot be examined (the read that follows then fails).
Exists FileExists(const std::string& path) {
  auto info = util::StatPath(path);
  if (!info) return Exists::kUnknown;
  return *info ? Exists::kYes : Exists::kNo;
}

// Compares byte by byte with ASCII case folded. The cast keeps bytes above 127 out of tolower's
// undefined range.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const char* KindName(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::object: return "object";
    case ordered_json::value_t::null: return "null";
    // Every other kind, integers and floats alike, is called a number.
    default: return "number";
  }
}

Error WrongKind(const ordered_json& v, const char* field, const char* type) {
  return util::Errorf("json: cannot unmarshal %s into Config field %s of type %s", KindName(v),
                      field, type);
}

Error ReadText(const ordered_json& v, const char* field, std::string& out) {
  // A null member leaves out untouched, as a missing one would.
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongKind(v, field, "string");
  out = v.get<std::string>();
  return {};
}

Error ReadPort(const ordered_json& v, int64_t& out) {
  if (v.is_null()) return {};
  // Signed integers fit, and so do unsigned ones up to INT64_MAX. 55555.0 fails as a float, and
  // 18446744073709551615 fails as too large.
  if (v.is_number_integer() &&
      (!v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))) {
    out = v.get<int64_t>();
    return {};
  }
  return WrongKind(v, "WgPort", "int64");
}

Error ReadList(const ordered_json& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return WrongKind(v, "IFaceBlackList", "[]string");
  std::vector<std::string> list;
  for (const auto& e : v) {
    // A null element leaves text empty, so it is stored as an empty prefix.
    std::string text;
    if (Error err = ReadText(e, "IFaceBlackList", text)) return err;
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return {};
}

}  // namespace

const char* DefaultServerHost() { return KELM_DEFAULT_SERVER; }

ordered_json ToJson(const Config& c) {
  ordered_json v = ordered_json::object();
  v["PrivateKey"] = c.PrivateKey;
  v["PreSharedKey"] = c.PreSharedKey;
  v["ServerAddr"] = c.ServerAddr;
  v["WgIface"] = c.WgIface;
  v["WgAddr"] = c.WgAddr;
  v["WgPort"] = c.WgPort;
  if (c.IFaceBlackList) {
    v["IFaceBlackList"] = *c.IFaceBlackList;  // [] when empty
  } else {
    // An absent list is written as null, so reading it back leaves it absent.
    v["IFaceBlackList"] = nullptr;
  }
  return v;
}

Result<Config> FromJson(const ordered_json& value) {
  if (!value.is_object()) {
    return util::Errorf("json: cannot unmarshal %s into a Config", KindName(value));
  }
  Config c;
  // Members come in file order. Of two that match one field in different letter case, the later
  // non-null one wins, and the first bad member stops the read.
  for (const auto& [name, v] : value.items()) {
    Error err;
    if (EqualFold(name, "PrivateKey")) {
      err = ReadText(v, "PrivateKey", c.PrivateKey);
    } else if (EqualFold(name, "PreSharedKey")) {
      err = ReadText(v, "PreSharedKey", c.PreSharedKey);
    } else if (EqualFold(name, "ServerAddr")) {
      err = ReadText(v, "ServerAddr", c.ServerAddr);
    } else if (EqualFold(name, "WgIface")) {
      err = ReadText(v, "WgIface", c.WgIface);
    } else if (EqualFold(name, "WgAddr")) {
      err = ReadText(v, "WgAddr", c.WgAddr);
    } else if (EqualFold(name, "WgPort")) {
      err = ReadPort(v, c.WgPort);
    } else if (EqualFold(name, "IFaceBlackList")) {
      err = ReadList(v, c.IFaceBlackList);
    }
    if (err) return err;
  }
  return c;
}

std::string generateKey() { return util::GeneratePrivateKey().String(); }

Result<Config> createNewConfig(const std::string& server_host, const std::string& path,
                               const std::string& pre_shared_key) {
  Config c;
  c.PrivateKey = generateKey();
  c.WgIface = kDefaultWgIface;
  c.WgPort = kDefaultWgPort;
  c.WgAddr = kDefaultWgAddr;
  c.ServerAddr = server_host.empty() ? DefaultServerHost() : server_host;
  c.PreSharedKey = pre_shared_key;
  c.IFaceBlackList = DefaultBlackList();
  // The file is written before the record is returned, and a failed write returns no record.
  if (Error err = util::WriteJson(path, ToJson(c))) return err;
  return c;
}

Result<Config> GetConfig(const std::string& server_host, const std::string& path,
                         const std::optional<std::string>& pre_shared_key) {
  // The mask stands for the stored key; with no file there is none, and the
  // ten asterisks are no key that the client could use.
  std::optional<std::string> key = pre_shared_key;
  // Only the exact mask text counts; any other value, the empty one included, is used as a key.
  if (key == kPreSharedKeyMask) key.reset();
  // kUnknown also goes on to ReadConfig, where the read reports why the file cannot be used.
  if (FileExists(path) == Exists::kNo) {
    log::Infof("generating new config %s", path);
    return createNewConfig(server_host, path, key.value_or(""));
  }
  return ReadConfig(server_host, path, key);
}

Result<Config> ReadConfig(const std::string& server_host, const std::string& path,
                          const std::optional<std::string>& pre_shared_key) {
  // Checked again because ReadConfig is also called directly. A missing file gives a NotFound
  // status and is not created.
  if (FileExists(path) == Exists::kNo) {
    return util::NewStatusError(util::StatusCode::NotFound, "config file doesn't exist");
  }
  auto value = util::ReadJson(path);
  if (!value) return value.error();
  auto loaded = FromJson(*value);
  if (!loaded) return loaded.error();
  Config c = std::move(*loaded);

  bool rewrite = false;
  // A given host replaces the stored one and forces a write, even when the two are equal.
  if (!server_host.empty()) {
    c.ServerAddr = server_host;
    rewrite = true;
  } else if (c.ServerAddr.empty()) {
    // Nothing names a server any more: the one a new file would get.
    c.ServerAddr = DefaultServerHost();
    rewrite = true;
  }
  // An empty key differs from a stored one and clears it; an absent key is left alone.
  if (pre_shared_key && *pre_shared_key != c.PreSharedKey) {
    log::Infof("new pre-shared key provided");
    c.PreSharedKey = *pre_shared_key;
    rewrite = true;
  }
  if (c.WgAddr.empty()) {
    c.WgAddr = kDefaultWgAddr;
    rewrite = true;
  }
  // Only zero counts as unset; a negative port stays as read.
  if (c.WgPort == 0) {
    c.WgPort = kDefaultWgPort;
    rewrite = true;
  }
  // Nothing is written when the file already held every value, so a plain load leaves the file as
  // it was.
  if (rewrite) {
    if (Error err = util::WriteJson(path, ToJson(c))) return err;
  }
  return c;
}

Error SetConfig(const std::string& server_host, const std::string& path,
                const std::optional<std::string>& pre_shared_key, const std::string& wg_addr) {
  // GetConfig may already write the file, and it is written once more here whether or not wg_addr
  // is set.
  auto c = GetConfig(server_host, path, pre_shared_key);
  if (!c) return c.error();
  if (!wg_addr.empty()) c->WgAddr = wg_addr;
  return util::WriteJson(path, ToJson(*c));
}

}  // namespace kelm::internal
