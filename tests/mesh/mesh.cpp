/*
 * Builds and drives the namespaced test mesh. Mesh::Create makes the server and wan namespaces,
 * links them, starts the devserver and, when asked, coturn, and hands the STUN/TURN list to the
 * devserver over its control line. AddLan and AddMember then attach NAT routers and members to the
 * wan router through /30 links that LinkToWan numbers from one shared counter. Each Member wraps
 * its kelm runs in its own namespaces, environment and etc folder, keeps the `kelm up` child it
 * started, and reads state back from the config file init wrote, from its logs and from `wg show`.
 * Control, Push, SetRoutes and SetIface all become one devserver control line keyed by public
 * keys, so a member must have run Init before it is named there.
 */
#include "tests/mesh/mesh.h"

#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "client/internal/config.h"
#include "tests/mesh/process_stats.h"
#include "util/format.h"
#include "util/json_file.h"
#include "util/key.h"

namespace kelm::testmesh {
namespace {

using Clock = std::chrono::steady_clock;

// The TURN credentials that StartTurn gives coturn and that Create passes on to the devserver in
// the turn entry of set-turns, so both sides agree.
constexpr const char* kTurnUser = "kelm";
constexpr const char* kTurnPassword = "mesh-turn-password";
// The wan router's own address on its link to the server namespace; the server's default route
// points here, so its replies to every other namespace pass through the wan router.
constexpr const char* kWanToServer = "198.51.100.254";

// Puts sep only between words: {"ip","route"} gives "ip route", and an empty list gives "".
std::string Join(const std::vector<std::string>& words, const std::string& sep = " ") {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

// A command inside ns that must succeed.
Error Run(const testnet::NetNs& ns, const std::vector<std::string>& argv) {
  // A failure to start the command is returned as is; a nonzero exit becomes an error naming the
  // joined command and its standard error.
  auto [res, err] = ns.Exec(argv);
  if (err) return err;
  if (res.ExitCode != 0) return util::Errorf("%s: %s", Join(argv), res.Stderr);
  return {};
}

// Lines of "KEY\tVALUE" as `wg show DEV FIELD` writes them.
std::vector<std::pair<std::string, std::string>> KeyValues(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    // Lines without a tab, such as a blank line, are skipped; only the first tab splits, so the
    // value keeps the rest of the line.
    if (tab == std::string::npos) continue;
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

}  // namespace

std::string EndpointHost(const std::string& endpoint) {
  return endpoint.substr(0, endpoint.rfind(':'));
}

// ---- Member ----

Member::~Member() = default;

std::vector<std::string> Member::Env() const {
  // SSL_CERT_FILE makes kelm trust the devserver's CA; PROGRAMDATA puts a service's data folder
  // inside the member's temporary folder.
  return {"SSL_CERT_FILE=" + mesh_->server().ca_file(), "PROGRAMDATA=" + dir_->path()};
}

std::vector<std::string> Member::Command(const std::vector<std::string>& kelm_args) const {
  // UseKelm's program when set, else the build's kelm; it is wrapped with etc_ the same way UpIn
  // wraps its shell, so both kinds of run see the same private folders.
  std::vector<std::string> argv = {kelm_.empty() ? testsupport::KelmBinary() : kelm_};
  argv.insert(argv.end(), kelm_args.begin(), kelm_args.end());
  return testnet::WithPrivateWireguardDir(argv, etc_);
}

testsupport::ProgramRun Member::Kelm(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = Command(args);
  cmd::SpawnOptions options;
  options.name = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  options.env = Env();
  return testsupport::RunToEnd(ns_->Start(options));
}

Error Member::Init(bool default_server) {
  // The setup key is the one Create gave the devserver; init writes the config at config_, which
  // PublicKey, TunnelIp and WgShow read later.
  std::vector<std::string> args = {"init", "--config", config_, "--setup-key", kSetupKey};
  if (!default_server) args.insert(args.end(), {"--server", kServerIp});
  auto run = Kelm(args);
  // Success needs both exit status 0 and exactly "register success\n" on standard output; anything
  // else is reported with both streams.
  if (run.status != 0 || run.out != "register success\n") {
    return util::Errorf("%s: kelm init: status %d: %s%s", name_, run.status, run.out, run.err);
  }
  return {};
}

namespace {

// A missing or unparsable file gives a default Config, so the readers below give empty texts
// before init instead of failing.
internal::Config ReadMemberConfig(const std::string& path) {
  auto v = util::ReadJson(path);
  if (!v) return {};
  auto c = internal::FromJson(*v);
  return c ? *c : internal::Config{};
}

}  // namespace

std::string Member::PublicKey() const {
  auto key = util::ParseKey(ReadMemberConfig(config_).PrivateKey);
  // An empty or unparsable private key gives an empty public key, which matches no peer in
  // WgPeerOf.
  return key ? key->PublicKey().String() : "";
}

std::string Member::PrivateKeyText() const { return ReadMemberConfig(config_).PrivateKey; }

std::string Member::TunnelIp() const {
  std::string addr = ReadMemberConfig(config_).WgAddr;
  return addr.substr(0, addr.find('/'));
}

Error Member::Up(const std::string& log_level) { return UpIn("", log_level); }

Error Member::UpIn(const std::string& procs_file, const std::string& log_level) {
  // A child that has already ended is replaced; only one that is still running blocks a second
  // start.
  if (up_ && !up_->TryWait()) return util::Errorf("%s: kelm up runs already", name_);
  // The shell only sends standard error to the log file, and joins the
  // control group first when there is one; the names come in as $0 and $1,
  // never inside the script.
  std::vector<std::string> argv = {"sh", "-c"};
  if (procs_file.empty()) {
    // $0 is the log path, so standard error is appended across runs; exec replaces the shell with
    // kelm, so no shell process stays in the namespace.
    argv.insert(argv.end(), {"exec \"$@\" 2>>\"$0\"", log_});
  } else {
    // Here $1 is cgroup.procs: the shell writes its own pid there, shift drops $1 so that "$@" is
    // the kelm command, and exec keeps that pid, so kelm starts inside the group.
    argv.insert(argv.end(),
                {"echo $$ >\"$1\" && shift && exec \"$@\" 2>>\"$0\"", log_, procs_file});
  }
  argv.insert(argv.end(), {testsupport::KelmBinary(), "up", "--config", config_, "--server",
                           kServerIp, "--log-level", log_level});
  // The whole shell line is wrapped, so both the log redirection and kelm run inside the member's
  // private mounts.
  argv = testnet::WithPrivateWireguardDir(argv, etc_);
  cmd::SpawnOptions options;
  options.name = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  options.env = Env();
  // The child's own streams are discarded; standard error reaches log_ only through the shell's
  // redirection.
  options.stdout_mode = cmd::StdStream::kNull;
  options.stderr_mode = cmd::StdStream::kNull;
  auto child = ns_->Start(options);
  if (!child) return child.error();
  up_ = std::move(*child);
  return {};
}

bool Member::Running() { return up_ && !up_->TryWait(); }

Result<int> Member::Stop(int sig, std::chrono::seconds within) {
  if (!up_) return util::Errorf("%s: kelm up was not started", name_);
  up_->Signal(sig);
  auto until = Clock::now() + within;
  std::optional<int> status;
  while (!(status = up_->TryWait()) && Clock::now() < until) std::this_thread::sleep_for(50ms);
  if (!status) {
    // kelm runs under a wrapper that gives it its own sockets folder.
    auto pid = KelmPid(*this);
    std::string threads = pid ? ThreadStacks(*pid) : pid.error().Message();
    // Wait after SIGKILL reaps the child, so none is left behind.
    up_->Signal(SIGKILL);
    up_->Wait();
    return util::Errorf("%s: kelm up did not end within %ds of signal %d; its threads:\n%s", name_,
                        static_cast<int>(within.count()), sig, threads);
  }
  // An end by a signal, such as SIGKILL, is an error; only a normal exit gives its code.
  if (!WIFEXITED(*status)) {
    return util::Errorf("%s: kelm up ended by signal %d", name_, WTERMSIG(*status));
  }
  return WEXITSTATUS(*status);
}

void Member::Kill() {
  if (!up_) return;
  up_->Signal(SIGKILL);
  up_->Wait();
}

std::string Member::Log() const {
  // The up log comes first, then the service log, so the last match in IcePair comes from the
  // service's lines when both exist.
  return testsupport::ReadFile(log_) + testsupport::ReadFile(dir_->Path("Kelm/client.log"));
}

bool Member::Ping(const std::string& ip, std::chrono::seconds within) const {
  auto until = Clock::now() + within;
  // The do-while makes at least one try even when within is zero or already used up.
  do {
    // One echo request with a one-second reply wait per try; a failed start and a lost reply are
    // both retried.
    auto [res, err] = ns_->Exec({"ping", "-c", "1", "-W", "1", ip});
    if (!err && res.ExitCode == 0) return true;
    std::this_thread::sleep_for(200ms);
  } while (Clock::now() < until);
  return false;
}

Result<std::string> Member::Exec(const std::vector<std::string>& argv) const {
  auto [res, err] = ns_->Exec(argv);
  if (err) return err;
  if (res.ExitCode != 0) return util::Errorf("%s: %s: %s", name_, Join(argv), res.Stderr);
  return res.Stdout;
}

Result<std::vector<WgPeer>> Member::WgShow() const {
  // Every process in the namespace shares kelm's mount namespace, and so
  // its folder of control sockets.
  auto pids = ns_->Processes();
  // No process in the namespace means no kelm whose namespaces could be entered, neither the
  // foreground one nor a service.
  if (pids.empty()) return util::Errorf("%s: no kelm runs", name_);
  std::string device = ReadMemberConfig(config_).WgIface;
  // A config without WgIface means kelm took the default device name.
  if (device.empty()) device = kDefaultDevice;
  // Only fields without secrets: never `dump`, whose first line holds the
  // private key.
  auto field = [&](const std::string& what) -> Result<std::string> {
    // nsenter joins both the mount and the network namespace of the first process found, so wg
    // sees the device's control socket in kelm's private folder.
    auto [res, err] =
        cmd::Exec({"nsenter",
                   {"-t", std::to_string(pids.front()), "-m", "-n", "wg", "show", device, what},
                   "",
                   false});
    if (err) return err;
    if (res.ExitCode != 0) return util::Errorf("%s: wg show %s: %s", name_, what, res.Stderr);
    return res.Stdout;
  };
  auto endpoints = field("endpoints");
  if (!endpoints) return endpoints.error();
  auto allowed = field("allowed-ips");
  if (!allowed) return allowed.error();
  auto keepalive = field("persistent-keepalive");
  if (!keepalive) return keepalive.error();
  std::vector<WgPeer> peers;
  // Peers come from the endpoints list, in wg's order; allowed IPs and keepalive are then matched
  // onto them by public key.
  for (auto& [key, value] : KeyValues(*endpoints)) peers.push_back({key, value, "", 0});
  for (auto& peer : peers) {
    for (auto& [key, value] : KeyValues(*allowed)) {
      if (key == peer.public_key) peer.allowed_ips = value;
    }
    for (auto& [key, value] : KeyValues(*keepalive)) {
      // A keepalive of "off" leaves 0; any other value is the number of seconds, so "25" gives 25.
      if (key == peer.public_key && value != "off") peer.keepalive = std::stoi(value);
    }
  }
  return peers;
}

std::optional<WgPeer> Member::WgPeerOf(const Member& other) const {
  auto peers = WgShow();
  // An error from WgShow and a missing peer both give nullopt.
  if (!peers) return std::nullopt;
  std::string key = other.PublicKey();
  for (const auto& p : *peers) {
    if (p.public_key == key) return p;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> Member::IcePair(const Member& other) const {
  const std::string key = other.PublicKey();
  const std::string marker = "[laddr <-> raddr] [";
  std::optional<std::pair<std::string, std::string>> found;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    // Only lines that name other's key and hold the marker count; each later match overwrites
    // found, so the last connection wins.
    if (line.find("connected to peer " + key) == std::string::npos) continue;
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string pair = line.substr(at + marker.size());
    pair = pair.substr(0, pair.find(']'));
    auto arrow = pair.find(" <-> ");
    if (arrow == std::string::npos) continue;
    found = std::pair{pair.substr(0, arrow), pair.substr(arrow + 5)};
  }
  return found;
}

std::string Member::Routes() const {
  auto [res, err] = ns_->Exec({"ip", "-4", "route"});
  return res.Stdout;
}

Error Member::CheckNothingLeft() const {
  // wireguard-go may take a moment to go after a kill of its owner.
  auto until = Clock::now() + 10s;
  std::vector<pid_t> left;
  while (!(left = ns_->Processes()).empty() && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  if (!left.empty()) {
    std::string names;
    for (pid_t pid : left) {
      names += " " + std::to_string(pid) + ":" +
               testsupport::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    }
    return util::Errorf("%s: processes left in its namespace:%s", name_, names);
  }
  auto [links, lerr] = ns_->Exec({"ip", "-o", "link"});
  if (lerr) return lerr;
  std::istringstream in(links.Stdout);
  for (std::string line; std::getline(in, line);) {
    // "1: lo: <...", "2: eth0@if5: <..."
    auto a = line.find(": ");
    // For "2: eth0@if5: <...", a is the first ": " and b the next ':' or '@', so dev is "eth0";
    // "1: lo: <..." gives "lo".
    auto b = line.find_first_of(":@", a + 2);
    std::string dev = line.substr(a + 2, b - a - 2);
    // Any device not in links_ (lo, eth0, and inside0 after AddNetworkBehind) is left over; the
    // first one found is reported.
    if (std::find(links_.begin(), links_.end(), dev) == links_.end()) {
      return util::Errorf("%s: device %s is left", name_, dev);
    }
  }
  std::string routes = Routes();
  // Only routes that name kDefaultDevice are looked for.
  if (routes.find(std::string("dev ") + kDefaultDevice) != std::string::npos) {
    return util::Errorf("%s: tunnel routes are left:\n%s", name_, routes);
  }
  return {};
}

// ---- Mesh ----

Result<std::unique_ptr<Mesh>> Mesh::Create(const MeshOptions& options) {
  // Steps run in order and the first failure returns; the partly built Mesh is then destroyed by
  // its unique_ptr, and its destructor takes down what was made so far.
  std::unique_ptr<Mesh> m(new Mesh());
  m->options_ = options;
  auto server_ns = testnet::NetNs::Create();
  if (!server_ns) return server_ns.error();
  m->server_ns_ = std::move(*server_ns);
  auto wan = testnet::NetNs::Create();
  if (!wan) return wan.error();
  m->wan_ = std::move(*wan);
  if (auto err = testnet::AddVethPair(*m->server_ns_, "eth0", std::string(kServerIp) + "/24",
                                      *m->wan_, "srv0", std::string(kWanToServer) + "/24")) {
    return err;
  }
  if (auto err = Run(*m->server_ns_, {"ip", "route", "add", "default", "via", kWanToServer})) {
    return err;
  }
  // With forwarding on, the wan router routes between the server link and every /30 link.
  if (auto err = Run(*m->wan_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"})) return err;

  // The devserver runs inside server_ns_ and accepts kSetupKey, the key Member::Init presents.
  auto server = testsupport::DevServer::Start({.setup_keys = {kSetupKey},
                                               .sync_timeout_seconds = options.sync_timeout_seconds,
                                               .address = kServerIp,
                                               .netns = m->server_ns_.get(),
                                               .dns_names = options.server_names,
                                               .quiet = options.quiet_server});
  if (!server) return server.error();
  m->server_ = std::move(*server);
  m->hosts_text_ = "127.0.0.1\tlocalhost\n";
  for (const auto& name : options.server_names) {
    m->hosts_text_ += std::string(kServerIp) + "\t" + name + "\n";
  }

  if (options.turn) {
    if (auto err = m->StartTurn()) return err;
    // STUN and TURN both point at coturn on kServerIp:3478, with the credentials StartTurn gave
    // it.
    std::string at = util::Sprintf("%s:%d", kServerIp, kTurnPort);
    if (auto err = m->Control(util::Sprintf(
            R"(set-turns [{"url":"stun:%s"},{"url":"turn:%s","username":"%s","password":"%s"}])",
            at, at, kTurnUser, kTurnPassword))) {
      return err;
    }
  }
  return m;
}

void Mesh::StopTurn() { turn_.reset(); }

Error Mesh::StartTurn() {
  // A second start while coturn runs is refused; StopTurn must come first.
  if (turn_) return NewError("coturn runs already");
  auto turn = ice::testing::TurnServer::StartIn(*server_ns_, {kServerIp}, kServerIp, kTurnPort,
                                                kTurnUser, kTurnPassword);
  if (!turn) return turn.error();
  turn_ = std::move(*turn);
  return {};
}

Mesh::~Mesh() {
  // Members first (their kelm goes), then the servers, then the routers;
  // every namespace goes with the last of its users.
  members_.clear();
  behind_.clear();
  lans_.clear();
  turn_.reset();
  server_.reset();
}

Result<std::string> Mesh::LinkToWan(const testnet::NetNs& ns, const std::string& dev) {
  int k = links_++;
  if (k > 62) return NewError("no more links to the wan router");
  std::string wan_side = util::Sprintf("203.0.113.%d", 4 * k + 1);
  std::string ns_side = util::Sprintf("203.0.113.%d", 4 * k + 2);
  // The wan side's device is named l<k>, unique within the wan namespace because k is.
  if (auto err = testnet::AddVethPair(ns, dev, ns_side + "/30", *wan_, util::Sprintf("l%d", k),
                                      wan_side + "/30")) {
    return err;
  }
  if (auto err = Run(ns, {"ip", "route", "add", "default", "via", wan_side})) return err;
  return ns_side;
}

Result<Lan*> Mesh::AddLan() {
  auto lan = std::make_unique<Lan>();
  lan->index_ = static_cast<int>(lans_.size()) + 1;
  lan->name_ = util::Sprintf("lan%d", lan->index_);
  auto router = testnet::NetNs::Create();
  if (!router) return router.error();
  lan->router_ = std::move(*router);
  const testnet::NetNs& r = *lan->router_;
  auto up = LinkToWan(r, "up0");
  if (!up) return up.error();
  lan->public_ip_ = *up;
  const std::string gw = util::Sprintf("10.%d.0.1/24", lan->index_);
  // In order: the bridge with the gateway address, forwarding, then a NAT table whose postrouting
  // chain masquerades what leaves up0, so the LAN's hosts appear as public_ip_.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", Lan::kBridge, "type", "bridge"},
           {"ip", "addr", "add", gw, "dev", Lan::kBridge},
           {"ip", "link", "set", Lan::kBridge, "up"},
           {"sysctl", "-qw", "net.ipv4.ip_forward=1"},
           {"nft", "add", "table", "ip", "nat"},
           {"nft", "add", "chain", "ip", "nat", "post",
            "{ type nat hook postrouting priority 100 ; }"},
           {"nft", "add", "rule", "ip", "nat", "post", "oifname", "up0", "masquerade"}}) {
    if (auto err = Run(r, argv)) return err;
  }
  // The Lan is kept only once every step has succeeded; after a failure its router namespace goes
  // with the discarded unique_ptr.
  lans_.push_back(std::move(lan));
  return lans_.back().get();
}

Result<Member*> Mesh::AddMember(const std::string& name, Lan* lan) {
  std::unique_ptr<Member> m(new Member());
  m->mesh_ = this;
  m->name_ = name;
  auto ns = testnet::NetNs::Create();
  if (!ns) return ns.error();
  m->ns_ = std::move(*ns);
  m->dir_ = std::make_unique<testsupport::TempDir>();
  m->config_ = m->dir_->Path("config.json");
  // Its own /etc/hosts and /etc/resolv.conf: the devserver by name, and
  // a name server on its own loopback that refuses at once, so that no
  // look-up waits for (or heads to) the host's name servers.
  m->etc_ = m->dir_->Path("etc");
  std::filesystem::create_directory(m->etc_);
  testsupport::WriteFile(m->etc_ + "/hosts", hosts_text_);
  testsupport::WriteFile(m->etc_ + "/resolv.conf", "nameserver 127.0.0.1\n");
  m->log_ = m->dir_->Path("kelm.log");
  if (lan) {
    int h = ++lan->hosts_;
    m->lan_ip_ = util::Sprintf("10.%d.0.%d", lan->index_, 10 + h);
    std::string port = util::Sprintf("m%d", h);
    if (auto err =
            testnet::AddVethPair(*m->ns_, "eth0", m->lan_ip_ + "/24", *lan->router_, port, "")) {
      return err;
    }
    if (auto err = Run(*lan->router_, {"ip", "link", "set", port, "master", Lan::kBridge})) {
      return err;
    }
    if (auto err = Run(*m->ns_, {"ip", "route", "add", "default", "via",
                                 util::Sprintf("10.%d.0.1", lan->index_)})) {
      return err;
    }
  } else {
    // A public member gets its /30 address as lan_ip_, with no NAT between it and the wan router.
    auto ip = LinkToWan(*m->ns_, "eth0");
    if (!ip) return ip.error();
    m->lan_ip_ = *ip;
  }
  members_.push_back(std::move(m));
  return members_.back().get();
}

LanHost Mesh::AddLanHost(Lan& lan) {
  int h = ++lan.hosts_;
  return {util::Sprintf("10.%d.0.%d/24", lan.index_, 10 + h),
          util::Sprintf("10.%d.0.1", lan.index_)};
}

Error Mesh::BlockBetween(const Lan& a, const Lan& b) {
  // The table and chain are made on the first call only; later calls just add rules.
  if (!blocking_) {
    for (const auto& argv :
         std::vector<std::vector<std::string>>{{"nft", "add", "table", "inet", "mesh"},
                                               {"nft", "add", "chain", "inet", "mesh", "between",
                                                "{ type filter hook forward priority 0 ; }"}}) {
      if (auto err = Run(*wan_, argv)) return err;
    }
    blocking_ = true;
  }
  // One drop rule per direction, matched on the LAN routers' masqueraded addresses, since those
  // are the sources the wan router sees.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    if (auto err = Run(*wan_, {"nft", "add", "rule", "inet", "mesh", "between", "ip", "saddr",
                               from->public_ip(), "ip", "daddr", to->public_ip(), "drop"})) {
      return err;
    }
  }
  return {};
}

Error Mesh::Control(const std::string& line) {
  auto r = server_->ControlOk(line);
  return r ? Error() : r.error();
}

Error Mesh::Push(const Member* target, const std::string& op,
                 const std::vector<const Member*>& peers) {
  // A null target becomes "*", so a line reads like "push * add KEY1 KEY2".
  std::string line = "push " + (target ? target->PublicKey() : std::string("*")) + " " + op;
  // Two appends, not a literal and a temporary: see the -Wrestrict note in
  // cmake/KelmTargets.cmake.
  for (const Member* p : peers) {
    line += ' ';
    line += p->PublicKey();
  }
  return Control(line);
}

Error Mesh::SetRoutes(const Member& member, const std::vector<std::string>& networks) {
  return Control("set-routes " + member.PublicKey() + " " + Join(networks, ","));
}

Error Mesh::SetIface(const Member& member, const std::string& name) {
  return Control("set-iface " + member.PublicKey() + " " + name);
}

Result<std::string> Mesh::AddNetworkBehind(Member& member, const std::string& prefix) {
  auto ns = testnet::NetNs::Create();
  if (!ns) return ns.error();
  if (auto err = testnet::AddVethPair(*member.ns_, "inside0", prefix + ".1/24", **ns, "eth0",
                                      prefix + ".2/24")) {
    return err;
  }
  if (auto err = Run(**ns, {"ip", "route", "add", "default", "via", prefix + ".1"})) return err;
  // Recording inside0 in links_ keeps CheckNothingLeft from reporting it as left over.
  member.links_.push_back("inside0");
  behind_.push_back(std::move(*ns));
  return prefix + ".2";
}

Error Mesh::WaitConnected(const std::vector<const Member*>& members, std::chrono::seconds within) {
  auto until = Clock::now() + within;
  // Ordered pairs, so each direction is pinged on its own; the first pair that fails stops the
  // loop.
  for (const Member* a : members) {
    for (const Member* b : members) {
      if (a == b) continue;
      // All pairs share one deadline; each ping gets what is left of it but at least 1s, so a pair
      // reached after the deadline still gets a try.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(until - Clock::now());
      if (!a->Ping(*b, std::max(left, 1s))) {
        return util::Errorf("%s does not reach %s (%s) over the mesh", a->name(), b->name(),
                            b->TunnelIp());
      }
    }
  }
  return {};
}

}  // namespace kelm::testmesh
