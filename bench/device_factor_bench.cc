// Device-factor signing latency: the software key (RFC 6979 over OpenSSL big numbers) against a
// bare OpenSSL ECDSA P-256 sign, and the TPM key against the simulator named by LM_TEST_TPM_TCTI.
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "base/sha256.h"
#include "bench/ratio_report.h"
#include "platform/linux/tpm_hardware_key_store.h"
#include "src/device_factor/device_key.h"
#include "src/device_factor/p256.h"

namespace {

using lm::device_factor::P256Curve;
using lm::device_factor::P256Scalar;
using lm::device_factor::SoftwareDeviceKey;

constexpr std::array<std::uint8_t, 32> kNonce = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

P256Scalar bench_scalar() {
  std::array<std::uint8_t, 32> d{};
  d.fill(0x5a);
  return P256Scalar(d);
}

std::unique_ptr<SoftwareDeviceKey> bench_key() {
  return std::move(*SoftwareDeviceKey::create(*P256Curve::create(), bench_scalar()));
}

// The bench key as the credential store holds it: PKCS#8 DER.
const lm::Secret& stored_der() {
  static const lm::Secret der = *bench_key()->pkcs8_der();
  return der;
}

// What a software-key command does before it signs: the curve, the key from its PKCS#8 form.
std::unique_ptr<SoftwareDeviceKey> load_stored_key() {
  auto curve = P256Curve::create();
  auto scalar = lm::device_factor::p256_pkcs8_decode(*curve, stored_der().bytes());
  return std::move(*SoftwareDeviceKey::create(std::move(*curve), std::move(*scalar)));
}

void BM_SoftwareKeySign(benchmark::State& state) {
  auto key = bench_key();
  for (auto _ : state) {
    auto sig = key->sign(kNonce);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SoftwareKeySign);

// The peer: the same work with OpenSSL's own (randomised) ECDSA and nothing around it. The key is
// in memory and the signing context set up once; each iteration hashes the 32-byte nonce (as the
// software key's sign does) and signs the digest.
void BM_OpenSslEcdsaSign(benchmark::State& state) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (key == nullptr || ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1) {
    state.SkipWithError("OpenSSL could not set up the P-256 key");
  } else {
    std::array<unsigned char, 80> der{};
    for (auto _ : state) {
      lm::Sha256Digest digest = lm::sha256(kNonce);
      std::size_t length = der.size();
      if (EVP_PKEY_sign(ctx, der.data(), &length, digest.data(), digest.size()) != 1) {
        state.SkipWithError("EVP_PKEY_sign failed");
        break;
      }
      benchmark::DoNotOptimize(der);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslEcdsaSign)->Repetitions(5);

// What each command pays before signing with the software key.
void BM_SoftwareKeyLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto loaded = load_stored_key();
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_SoftwareKeyLoad);

// One software-key command as it runs: the curve, the key from its PKCS#8 form, the signature.
// Set beside BM_OpenSslEcdsaSign.
void BM_SoftwareKeyLoadAndSign(benchmark::State& state) {
  for (auto _ : state) {
    auto sig = load_stored_key()->sign(kNonce);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SoftwareKeyLoadAndSign)->Repetitions(5);

// The parts of the load: the curve, the PKCS#8 import alone; and the public point, which a sign
// command no longer works out (the public-key command does).
void BM_P256CurveCreate(benchmark::State& state) {
  for (auto _ : state) {
    auto curve = P256Curve::create();
    benchmark::DoNotOptimize(curve);
  }
}
BENCHMARK(BM_P256CurveCreate);

void BM_Pkcs8Import(benchmark::State& state) {
  auto curve = P256Curve::create();
  for (auto _ : state) {
    auto scalar = lm::device_factor::p256_pkcs8_decode(*curve, stored_der().bytes());
    benchmark::DoNotOptimize(scalar);
  }
}
BENCHMARK(BM_Pkcs8Import);

void BM_P256PublicPoint(benchmark::State& state) {
  auto curve = P256Curve::create();
  P256Scalar scalar = bench_scalar();
  for (auto _ : state) {
    auto point = curve->public_point(scalar);
    benchmark::DoNotOptimize(point);
  }
}
BENCHMARK(BM_P256PublicPoint);

class FixedHome final : public lm::platform::MachineInfo {
public:
  explicit FixedHome(std::filesystem::path home) : home_(std::move(home)) {}
  lm::Result<std::string> machine_id() override { return std::string("bench"); }
  lm::Result<std::filesystem::path> data_home() override { return home_; }

private:
  std::filesystem::path home_;
};

// A TPM key store on the simulator named by LM_TEST_TPM_TCTI, in a throw-away home folder.
struct TpmBench {
  std::filesystem::path home;
  std::optional<FixedHome> machine;
  std::optional<lm::platform::TpmHardwareKeyStore> store;

  // Null (and the benchmark skipped) when no simulator is named.
  static std::unique_ptr<TpmBench> open(benchmark::State& state) {
    const char* tcti = std::getenv("LM_TEST_TPM_TCTI");
    if (tcti == nullptr) {
      state.SkipWithError("LM_TEST_TPM_TCTI is not set (run under scripts/with-test-services.sh)");
      return nullptr;
    }
    auto bench = std::make_unique<TpmBench>();
    std::string templ = (std::filesystem::temp_directory_path() / "lm-bench-XXXXXX").string();
    bench->home = mkdtemp(templ.data());
    bench->machine.emplace(bench->home);
    bench->store.emplace(*bench->machine, std::string(tcti));
    return bench;
  }
  ~TpmBench() {
    store.reset();
    std::filesystem::remove_all(home);
  }
};

void BM_TpmKeySign(benchmark::State& state) {
  auto tpm = TpmBench::open(state);
  if (!tpm) return;
  auto opened = tpm->store->open_or_create("BenchKey");
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  lm::device_factor::TpmDeviceKey key(std::move(*opened));
  for (auto _ : state) {
    auto sig = key.sign(kNonce);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_TpmKeySign)->Unit(benchmark::kMillisecond);

// A whole TPM-backed call as the command makes it: connect, derive the primary, load, sign, flush.
void BM_TpmOpenAndSign(benchmark::State& state) {
  auto tpm = TpmBench::open(state);
  if (!tpm) return;
  for (auto _ : state) {
    auto opened = tpm->store->open_or_create("BenchKey");
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      break;
    }
    lm::device_factor::TpmDeviceKey key(std::move(*opened));
    auto sig = key.sign(kNonce);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_TpmOpenAndSign)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  // The two set side by side run in turns, five times each, and the least disturbed run of each
  // is compared: on a shared machine one run of each alone swings by a third either way.
  return lm::bench::run_benchmarks(argc, argv,
                                   [](const lm::bench::RecordingReporter& r) {
                                     lm::bench::print_ratio(r,
                                                            "BM_SoftwareKeyLoadAndSign/repeats:5",
                                                            "BM_OpenSslEcdsaSign/repeats:5", 1.5);
                                   },
                                   {"--benchmark_enable_random_interleaving=true"});
}
