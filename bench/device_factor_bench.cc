// Device-factor signing latency: the software key (RFC 6979 over OpenSSL big numbers) against a
// bare OpenSSL ECDSA P-256 sign, and the TPM key against the simulator named by LM_TEST_TPM_TCTI.
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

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

void BM_SoftwareKeySign(benchmark::State& state) {
  std::array<std::uint8_t, 32> d{};
  d.fill(0x5a);
  auto key = SoftwareDeviceKey::create(*P256Curve::create(), P256Scalar(d));
  for (auto _ : state) {
    auto sig = (*key)->sign(kNonce);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SoftwareKeySign);

void BM_OpenSslEcdsaSign(benchmark::State& state) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::array<unsigned char, 80> der{};
  for (auto _ : state) {
    std::size_t length = der.size();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(md, der.data(), &length, kNonce.data(), kNonce.size());
    benchmark::DoNotOptimize(der);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslEcdsaSign);

// What each command pays before signing with the software key: the curve and the key from its
// PKCS#8 form.
void BM_SoftwareKeyLoad(benchmark::State& state) {
  std::array<std::uint8_t, 32> d{};
  d.fill(0x5a);
  auto key = SoftwareDeviceKey::create(*P256Curve::create(), P256Scalar(d));
  auto der = (*key)->pkcs8_der();
  for (auto _ : state) {
    auto curve = P256Curve::create();
    auto scalar = lm::device_factor::p256_pkcs8_decode(*curve, der->bytes());
    auto loaded = SoftwareDeviceKey::create(std::move(*curve), std::move(*scalar));
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_SoftwareKeyLoad);

// One software-key command as it runs: the curve, the key from its PKCS#8 form, its public point,
// the signature. Set beside BM_OpenSslEcdsaSign.
void BM_SoftwareKeyLoadAndSign(benchmark::State& state) {
  std::array<std::uint8_t, 32> d{};
  d.fill(0x5a);
  auto key = SoftwareDeviceKey::create(*P256Curve::create(), P256Scalar(d));
  auto der = (*key)->pkcs8_der();
  for (auto _ : state) {
    auto curve = P256Curve::create();
    auto scalar = lm::device_factor::p256_pkcs8_decode(*curve, der->bytes());
    auto loaded = SoftwareDeviceKey::create(std::move(*curve), std::move(*scalar));
    auto sig = (*loaded)->sign(kNonce);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SoftwareKeyLoadAndSign);

// The parts of the load: the curve, the PKCS#8 import alone, the public point.
void BM_P256CurveCreate(benchmark::State& state) {
  for (auto _ : state) {
    auto curve = P256Curve::create();
    benchmark::DoNotOptimize(curve);
  }
}
BENCHMARK(BM_P256CurveCreate);

void BM_Pkcs8Import(benchmark::State& state) {
  std::array<std::uint8_t, 32> d{};
  d.fill(0x5a);
  auto key = SoftwareDeviceKey::create(*P256Curve::create(), P256Scalar(d));
  auto der = (*key)->pkcs8_der();
  auto curve = P256Curve::create();
  for (auto _ : state) {
    auto scalar = lm::device_factor::p256_pkcs8_decode(*curve, der->bytes());
    benchmark::DoNotOptimize(scalar);
  }
}
BENCHMARK(BM_Pkcs8Import);

void BM_P256PublicPoint(benchmark::State& state) {
  std::array<std::uint8_t, 32> d{};
  d.fill(0x5a);
  auto curve = P256Curve::create();
  P256Scalar scalar(d);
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

void BM_TpmKeySign(benchmark::State& state) {
  const char* tcti = std::getenv("LM_TEST_TPM_TCTI");
  if (tcti == nullptr) {
    state.SkipWithError("LM_TEST_TPM_TCTI is not set (run under scripts/with-test-services.sh)");
    return;
  }
  std::string templ = (std::filesystem::temp_directory_path() / "lm-bench-XXXXXX").string();
  std::filesystem::path home = mkdtemp(templ.data());
  FixedHome machine(home);
  lm::platform::TpmHardwareKeyStore store(machine, std::string(tcti));
  auto opened = store.open_or_create("BenchKey");
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
  } else {
    lm::device_factor::TpmDeviceKey key(std::move(*opened));
    for (auto _ : state) {
      auto sig = key.sign(kNonce);
      benchmark::DoNotOptimize(sig);
    }
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_TpmKeySign)->Unit(benchmark::kMillisecond);

// A whole TPM-backed call as the command makes it: connect, derive the primary, load, sign, flush.
void BM_TpmOpenAndSign(benchmark::State& state) {
  const char* tcti = std::getenv("LM_TEST_TPM_TCTI");
  if (tcti == nullptr) {
    state.SkipWithError("LM_TEST_TPM_TCTI is not set (run under scripts/with-test-services.sh)");
    return;
  }
  std::string templ = (std::filesystem::temp_directory_path() / "lm-bench-XXXXXX").string();
  std::filesystem::path home = mkdtemp(templ.data());
  FixedHome machine(home);
  lm::platform::TpmHardwareKeyStore store(machine, std::string(tcti));
  for (auto _ : state) {
    auto opened = store.open_or_create("BenchKey");
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      break;
    }
    lm::device_factor::TpmDeviceKey key(std::move(*opened));
    auto sig = key.sign(kNonce);
    benchmark::DoNotOptimize(sig);
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_TpmOpenAndSign)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
