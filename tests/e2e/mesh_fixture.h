// The fixture of the mesh tests: a fresh mesh (tests/mesh) per test, the
// members' logs shown when a test fails, and the check that every member
// ends cleanly and leaves nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/child_process.h"
#include "tests/mesh/mesh.h"
#include "tests/net/netns.h"

namespace kelm::testmesh {

class MeshTest : public ::testing::Test {
 protected:
  void SetUp() override { StartMesh({}); }

  void StartMesh(const MeshOptions& options) {
    KELM_REQUIRE_SYSTEM_TEST();
    if (!cmd::LookPath("wireguard-go")) KELM_SKIP_TEST("wireguard-go is not installed");
    if (!cmd::LookPath("turnserver")) KELM_SKIP_TEST("coturn is not installed");
    auto m = Mesh::Create(options);
    ASSERT_TRUE(m) << m.error().Message();
    mesh_ = std::move(*m);
  }

  // With KELM_KEEP_LOGS set to a folder, a failed test leaves each
  // member's whole log there as TEST-MEMBER.log.
  void TearDown() override {
    if (HasFailure()) {
      const char* keep = std::getenv("KELM_KEEP_LOGS");
      const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
      for (Member* m : members_) {
        std::string log = m->Log();
        if (keep && *keep) {
          std::ofstream(std::string(keep) + "/" + test->name() + "-" + m->name() + ".log") << log;
        }
        if (log.size() > 20000) log = "..." + log.substr(log.size() - 20000);
        std::cerr << "---- log of " << m->name() << " ----\n" << log << "\n";
      }
    }
    members_.clear();
    mesh_.reset();
    EXPECT_TRUE(testnet::LiveChildren().empty()) << "a child of the test outlived the mesh";
  }

  Lan* AddLan() {
    auto lan = mesh_->AddLan();
    EXPECT_TRUE(lan) << lan.error().Message();
    return lan ? *lan : nullptr;
  }

  Member* Add(const std::string& name, Lan* lan) {
    auto m = mesh_->AddMember(name, lan);
    EXPECT_TRUE(m) << m.error().Message();
    if (!m) return nullptr;
    members_.push_back(*m);
    return *m;
  }

  // kelm init of every member.
  void Init(const std::vector<Member*>& members) {
    for (Member* m : members) {
      ASSERT_NE(m, nullptr);
      Error err = m->Init();
      ASSERT_FALSE(err) << err.Message();
    }
  }

  // kelm init of every member, then kelm up of every member: each finds
  // all the others in the full list of peers when it starts. (A member
  // that registers later reaches the others only through an "add".)
  void Join(const std::vector<Member*>& members) {
    ASSERT_NO_FATAL_FAILURE(Init(members));
    for (Member* m : members) {
      Error err = m->Up();
      ASSERT_FALSE(err) << err.Message();
    }
  }

  void ExpectConnected(const std::vector<const Member*>& members,
                       std::chrono::seconds within = 90s) {
    Error err = mesh_->WaitConnected(members, within);
    EXPECT_FALSE(err) << err.Message();
  }

  // Ends kelm up with sig: exit status 0, nothing left behind, and its
  // private key never in its log.
  void Leave(Member* m, int sig = SIGINT) {
    auto status = m->Stop(sig);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, 0) << m->name();
    Error left = m->CheckNothingLeft();
    EXPECT_FALSE(left) << left.Message();
    std::string key = m->PrivateKeyText();
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(m->Log().find(key), std::string::npos) << m->name() << ": private key in the log";
  }

  void Control(const std::string& line) {
    Error err = mesh_->Control(line);
    ASSERT_FALSE(err) << err.Message();
  }

  void Push(const Member* target, const std::string& op, const std::vector<const Member*>& peers) {
    Error err = mesh_->Push(target, op, peers);
    ASSERT_FALSE(err) << err.Message();
  }

  // Waits until `wg show` of m has (want true) or lacks a peer for other.
  bool WaitPeer(const Member* m, const Member* other, bool want,
                std::chrono::seconds within = 60s) {
    auto until = std::chrono::steady_clock::now() + within;
    do {
      if (m->WgPeerOf(*other).has_value() == want) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // Waits until m's routes do (want true) or do not hold text.
  bool WaitRoute(const Member* m, const std::string& text, bool want,
                 std::chrono::seconds within = 60s) {
    auto until = std::chrono::steady_clock::now() + within;
    do {
      if ((m->Routes().find(text) != std::string::npos) == want) return true;
      std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  std::unique_ptr<Mesh> mesh_;
  std::vector<Member*> members_;
};

}  // namespace kelm::testmesh
