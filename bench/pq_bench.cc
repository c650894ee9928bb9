// Key generation cost: ML-KEM-768, ML-DSA-65 and a whole hybrid identity (both pairs from the
// system random source, the bundle and its digest). Reports time-stamp-counter ticks per call
// and key pairs per second beside the wall time, for the ML-KEM and ML-DSA key generation on
// both paths (portable, and the AVX2 samplers where the processor has them). Only our own code is
// measured here: a comparison with another implementation is a separate run of a separate program,
// and this bench prints no ratio it cannot measure itself. The first call of a process also pays
// OpenSSL's one-time lookup of the SHAKE implementations; the per-call figures are averages
// over many calls, so they show the steady state.
#include <x86intrin.h>

#include <array>

#include <benchmark/benchmark.h>

#include "loamstead-rdp-crypto/hybrid_keys.h"
#include "loamstead-rdp-crypto/identity/bundle.h"
#include "loamstead-rdp-crypto/pq/keccak_x4.h"
#include "loamstead-rdp-crypto/pq/ml_dsa_65.h"
#include "loamstead-rdp-crypto/pq/ml_kem_768.h"
#include "platform/linux/system_services.h"
#include "platform/random_source.h"

namespace {

using namespace lm::rdp_crypto;

// Argument 0: the portable path; 1: the four-way SHAKE path of the samplers (AVX2), skipped
// where the processor lacks it.
bool choose_path(benchmark::State& state) {
  const bool vector = state.range(0) != 0;
  pq::set_keccak_x4_enabled(vector);
  if (vector && !pq::keccak_x4_available()) {
    state.SkipWithError("no AVX2 on this processor");
    return false;
  }
  state.SetLabel(vector ? "avx2" : "portable");
  return true;
}

template <class Fn> void run_ticked(benchmark::State& state, Fn&& fn) {
  std::uint64_t ticks = 0;
  for (auto _ : state) {
    std::uint64_t start = __rdtsc();
    fn();
    ticks += __rdtsc() - start;
  }
  state.counters["ticks"] =
      benchmark::Counter(static_cast<double>(ticks) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

void BM_MlKem768KeyGen(benchmark::State& state) {
  if (!choose_path(state)) return;
  std::array<std::uint8_t, 32> d{}, z{};
  d[0] = 1;
  std::array<std::uint8_t, pq::kMlKem768EncapsKeyBytes> ek;
  std::array<std::uint8_t, pq::kMlKem768DecapsKeyBytes> dk;
  run_ticked(state, [&] {
    pq::ml_kem_768_keygen(d, z, ek, dk);
    benchmark::DoNotOptimize(ek.data());
    ++d[1];
  });
}
BENCHMARK(BM_MlKem768KeyGen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MlDsa65KeyGen(benchmark::State& state) {
  if (!choose_path(state)) return;
  std::array<std::uint8_t, 32> xi{};
  std::array<std::uint8_t, pq::kMlDsa65PublicKeyBytes> pk;
  std::array<std::uint8_t, pq::kMlDsa65SecretKeyBytes> sk;
  run_ticked(state, [&] {
    pq::ml_dsa_65_keygen(xi, pk, sk);
    benchmark::DoNotOptimize(pk.data());
    ++xi[0];
  });
}
BENCHMARK(BM_MlDsa65KeyGen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_HybridIdentity(benchmark::State& state) {
  pq::set_keccak_x4_enabled(true); // whatever the processor offers, as the program runs
  lm::platform::SystemRandom random;
  run_ticked(state, [&] {
    auto kem = generate_kem_keypair(random);
    auto sig = generate_sig_keypair(random);
    auto bundle =
        IdentityBundle::make(1, std::string(kKemAlgId), std::string(kSigAlgId),
                             std::move(kem->public_key), std::move(sig->public_key), 0, 63072000);
    auto digest = bundle.digest();
    benchmark::DoNotOptimize(digest);
  });
}
BENCHMARK(BM_HybridIdentity)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
