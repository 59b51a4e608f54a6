// Sealing and opening the body of a typical OFFER: ICE credentials of the
// lengths the ICE agent makes, the WireGuard listen port and the program
// version.
#include <benchmark/benchmark.h>

#include "bench/alloc_count.h"
#include "encryption/encryption.h"
#include "signal/client/credential.h"

namespace kelm::bench {
namespace {

// A fixed OFFER from own to remote with port 55555 and fixed credentials. Both keys are generated
// anew in each process.
struct Offer {
  util::Key own = util::GeneratePrivateKey();
  util::Key remote = util::GeneratePrivateKey();
  signalexchange::Message message = signal::MarshalCredential(
      own, 55555, remote.PublicKey(), signal::Credential{"Jx7q", "e4Oq8c8VwZA3sBNrT2b3zC"},
      signalexchange::Body::OFFER);
};

// Built once on first use, so both benchmarks work on the same message and key generation stays
// out of the timed loops.
const Offer& TheOffer() {
  static const Offer offer;
  return offer;
}

void BM_SealOffer(benchmark::State& state) {
  const Offer& o = TheOffer();
  // Derived before the loop, so only sealing is timed.
  const util::Key remote_public = o.remote.PublicKey();
  AllocationCounters allocs(state);
  for (auto _ : state) {
    auto sealed = encryption::EncryptMessage(remote_public, o.own, &o.message.body());
    if (!sealed) {
      state.SkipWithError(sealed.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenOffer(benchmark::State& state) {
  const Offer& o = TheOffer();
  const util::Key own_public = o.own.PublicKey();
  // Sealed once up front; each iteration opens the same bytes into the one reused body.
  auto sealed = encryption::EncryptMessage(o.remote.PublicKey(), o.own, &o.message.body());
  if (!sealed) {
    state.SkipWithError(sealed.error().Message().c_str());
    return;
  }
  signalexchange::Body body;
  AllocationCounters allocs(state);
  for (auto _ : state) {
    // Opens with own's public key and remote's private key, the mirror of the sealing pair
    // (remote's public key, own's private key).
    Error err = encryption::DecryptMessage(own_public, o.remote, *sealed, &body);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
  // Reports the sealed size alongside the timing.
  state.SetLabel(std::to_string(sealed->size()) + " sealed bytes");
}

BENCHMARK(BM_SealOffer);
BENCHMARK(BM_OpenOffer);

}  // namespace
}  // namespace kelm::bench
