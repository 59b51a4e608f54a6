// mesh_bench throughput: the direct way and the relayed ways side by side
// in one run.
//
//   lan1: a, b   one LAN, first with the path between them cut on both
//                ends: they meet through the TURN relay (the relayed way);
//                then, in the same namespaces, the path whole and kelm
//                started anew: two host candidates, the direct way
//   lan2: c      behind NATs of their own: the NATs' server-reflexive
//   lan3: d      addresses, the relayed way without a TURN server between
//
// iperf3 runs inside the members' namespaces over their tunnel addresses;
// the CPU of both ends' kelm and wireguard-go is read from /proc around
// each run.
#include <cstdio>
#include <iostream>
#include <optional>

#include "bench/mesh_commands.h"
#include "bench/mesh_measure.h"
#include "tests/mesh/mesh.h"
#include "tests/mesh/process_stats.h"

namespace kelm::bench {
namespace {

using testmesh::Member;

// CPU seconds per gigabyte carried, of the sending and the receiving end.
struct Cost {
  double sender = 0, receiver = 0;
};

struct Run {
  std::optional<Iperf> result;
  Cost kelm, wireguard;
};

struct Row {
  std::string way;
  Run tcp, udp;
};

std::string Mbits(const Run& r) {
  if (!r.result) return "failed";
  return Fixed(r.result->bits_per_second / 1e6, 0);
}

std::string Share(const Run& r, const Run& base) {
  if (!r.result || !base.result || base.result->bits_per_second <= 0) return "-";
  return Fixed(100 * r.result->bits_per_second / base.result->bits_per_second, 0) + " %";
}

std::string Text(const Run& r, const Cost& c) {
  if (!r.result) return "-";
  return Fixed(c.sender, 1) + ", " + Fixed(c.receiver, 1);
}

Result<Spent> SpentBy(const Member& m) {
  auto kelm = testmesh::KelmPid(m);
  if (!kelm) return kelm.error();
  auto wg = testmesh::PidNamed(m, "wireguard-go");
  if (!wg) return wg.error();
  return CpuSpent(*kelm, *wg);
}

Result<Run> Measure(const Member& from, const Member& to, IperfMode mode, int seconds) {
  auto f0 = SpentBy(from);
  if (!f0) return f0.error();
  auto t0 = SpentBy(to);
  if (!t0) return t0.error();
  auto r = RunIperf(from, to, mode, seconds);
  if (!r) {
    if (r.error().Is(Interrupted())) return r.error();
    std::cerr << (mode == IperfMode::kTcp ? "TCP" : "UDP") << " from " << from.name() << " to "
              << to.name() << ": " << r.error().Message() << "\n";
    return Run{};
  }
  auto f1 = SpentBy(from);
  if (!f1) return f1.error();
  auto t1 = SpentBy(to);
  if (!t1) return t1.error();
  Run run{*r, {}, {}};
  double gb = static_cast<double>(r->bytes) / 1e9;
  if (gb > 0) {
    run.kelm = {(f1->kelm - f0->kelm) / gb, (t1->kelm - t0->kelm) / gb};
    run.wireguard = {(f1->wireguard - f0->wireguard) / gb, (t1->wireguard - t0->wireguard) / gb};
  }
  return run;
}

Result<Row> MeasureWay(const std::string& way, const Member& from, const Member& to, int seconds) {
  std::cerr << "measuring " << way << "\n";
  auto tcp = Measure(from, to, IperfMode::kTcp, seconds);
  if (!tcp) return tcp.error();
  auto udp = Measure(from, to, IperfMode::kUdp, seconds);
  if (!udp) return udp.error();
  return Row{way, *tcp, *udp};
}

Error RunAll(testmesh::Mesh& m, int seconds, std::vector<Row>* rows,
             std::vector<Member*>* members) {
  auto lan1 = m.AddLan();
  auto lan2 = m.AddLan();
  auto lan3 = m.AddLan();
  if (!lan1 || !lan2 || !lan3) return NewError("cannot make the LANs");
  auto add = [&](const char* name, testmesh::Lan* lan) -> Result<Member*> {
    auto x = m.AddMember(name, lan);
    if (!x) return x.error();
    if (Error err = (*x)->Init()) return err;
    return *x;
  };
  auto pa = add("a", *lan1);
  if (!pa) return pa.error();
  auto pb = add("b", *lan1);
  if (!pb) return pb.error();
  auto pc = add("c", *lan2);
  if (!pc) return pc.error();
  auto pd = add("d", *lan3);
  if (!pd) return pd.error();
  Member &a = **pa, &b = **pb, &c = **pc, &d = **pd;
  *members = {&a, &b, &c, &d};

  // a and b first meet through the TURN relay, their own path cut.
  if (Error err = CutPath(a, b)) return err;
  for (Member* x : *members) {
    if (Error err = x->Up()) return err;
  }
  if (Error err = WaitWay(a, b, true, std::chrono::seconds(120))) return err;
  if (Error err = WaitWay(c, d, true, std::chrono::seconds(120))) return err;
  auto turn = MeasureWay("relayed, through TURN", a, b, seconds);
  if (!turn) return turn.error();
  auto nat = MeasureWay("relayed, through the NATs (no TURN; c and d)", c, d, seconds);
  if (!nat) return nat.error();

  // Then the same two namespaces with their path whole again and kelm
  // started anew: the direct way.
  if (Error err = CutPath(a, b, false)) return err;
  for (Member* x : {&a, &b}) {
    auto status = x->Stop(SIGINT);
    if (!status) return status.error();
    if (Error err = x->Up()) return err;
  }
  if (Error err = WaitWay(a, b, false, std::chrono::seconds(120))) return err;
  auto direct = MeasureWay("direct (one LAN)", a, b, seconds);
  if (!direct) return direct.error();
  *rows = {*direct, *turn, *nat};

  StopAll(*members);
  return {};
}

}  // namespace

int Throughput(int seconds, const std::string& logs) {
  std::vector<Row> rows;
  Error err =
      InNewMesh(logs, "throughput", [&](testmesh::Mesh& mesh, std::vector<Member*>* members) {
        return RunAll(mesh, seconds, &rows, members);
      });
  if (err) return Fail(err);

  std::printf("iperf3, %d s each, from the first member to the second over the mesh\n\n", seconds);
  std::printf(
      "| Way | TCP Mbit/s | of direct | UDP Mbit/s (loss) | of direct "
      "| kelm CPU s/GB, TCP | kelm CPU s/GB, UDP | wireguard-go CPU s/GB, TCP |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::string udp = Mbits(r.udp);
    if (r.udp.result) udp += " (" + Fixed(r.udp.result->lost_percent, 1) + " %)";
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.way.c_str(), Mbits(r.tcp).c_str(),
                Share(r.tcp, rows[0].tcp).c_str(), udp.c_str(), Share(r.udp, rows[0].udp).c_str(),
                Text(r.tcp, r.tcp.kelm).c_str(), Text(r.udp, r.udp.kelm).c_str(),
                Text(r.tcp, r.tcp.wireguard).c_str());
  }
  std::printf(
      "\nCPU: seconds per gigabyte received, of the sending member, then the "
      "receiving one.\n");
  return 0;
}

}  // namespace kelm::bench
