// Identity load cost: from the credential store (plus its write-back, which seals the file once)
// and from the encrypted file (opened and sealed again under one Argon2id derivation), next to a
// bare Argon2id derivation with the same parameters. Ticks and CPU seconds per call beside the
// wall time.
#include <time.h>
#include <x86intrin.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <argon2.h>
#include <benchmark/benchmark.h>

#include "bench/ratio_report.h"
#include "loamstead-rdp-session/identity/identity_file.h"
#include "loamstead-rdp-session/identity/identity_store.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "platform/linux/secret_credential_store.h"
#include "platform/linux/system_services.h"
#include "platform/machine_info.h"
#include "platform/random_source.h"

namespace {

using namespace lm;

class BenchMachine final : public platform::MachineInfo {
public:
  explicit BenchMachine(std::filesystem::path home) : home_(std::move(home)) {}
  Result<std::string> machine_id() override {
    return std::string("0123456789abcdef0123456789abcdef");
  }
  Result<std::filesystem::path> data_home() override { return home_; }

private:
  std::filesystem::path home_;
};

class BenchStore final : public platform::CredentialStore {
public:
  bool available = true;
  Result<std::optional<Secret>> get(std::string_view, std::string_view) override {
    if (!available) return fail(ErrorCode::kUnavailable, "off");
    std::lock_guard hold(lock_);
    if (value_.empty()) return std::optional<Secret>{};
    return std::optional<Secret>{Secret(value_)};
  }
  Result<void> put(std::string_view, std::string_view, std::string_view secret) override {
    if (!available) return fail(ErrorCode::kUnavailable, "off");
    std::lock_guard hold(lock_);
    value_ = std::string(secret);
    return {};
  }
  Result<bool> erase(std::string_view, std::string_view) override { return true; }

private:
  std::mutex lock_;
  std::string value_;
};

struct Env {
  std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("lm-identity-bench-" + std::to_string(getpid()));
  BenchMachine machine{home};
  BenchStore store;
  platform::SystemRandom random;
  platform::SystemClock clock;
  platform::Platform services{&clock, &random, &machine, &store};
  ~Env() { std::filesystem::remove_all(home); }
};

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Ticks and this thread's CPU seconds per call beside the wall time: a load's wall time also holds
// the waits of its durable write (two fsyncs), which use no CPU.
template <class Fn> void run_ticked(benchmark::State& state, Fn&& fn) {
  std::uint64_t ticks = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::uint64_t start = __rdtsc();
    double cpu_start = thread_cpu_seconds();
    fn();
    cpu += thread_cpu_seconds() - cpu_start;
    ticks += __rdtsc() - start;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ticks"] = benchmark::Counter(static_cast<double>(ticks) / n);
  state.counters["cpu_s"] = benchmark::Counter(cpu / n);
}

void load(benchmark::State& state, Env& env) {
  run_ticked(state, [&] {
    auto s = rdp_session::IdentityStore::load_or_mint("org.loamstead.app", env.services);
    if (!s) state.SkipWithError(s.error().display().c_str());
    benchmark::DoNotOptimize(s);
  });
}

void BM_LoadFromCredentialStore(benchmark::State& state) {
  Env env;
  (void)rdp_session::IdentityStore::load_or_mint("org.loamstead.app", env.services); // mint once
  load(state, env);
}
BENCHMARK(BM_LoadFromCredentialStore)->Unit(benchmark::kMillisecond);

void BM_LoadFromFile(benchmark::State& state) {
  Env env;
  env.store.available = false;
  (void)rdp_session::IdentityStore::load_or_mint("org.loamstead.app", env.services);
  load(state, env);
}
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond);

// The same on the real Secret Service (run under scripts/with-test-services.sh).
void BM_LoadFromSecretService(benchmark::State& state) {
  Env env;
  platform::SecretCredentialStore keyring;
  env.services.credentials = &keyring;
  const std::string app = "org.loamstead.bench." + std::to_string(getpid());
  auto first = rdp_session::IdentityStore::load_or_mint(app, env.services);
  if (!first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  run_ticked(state, [&] {
    auto s = rdp_session::IdentityStore::load_or_mint(app, env.services);
    benchmark::DoNotOptimize(s);
  });
  (void)keyring.erase("loamstead-rdp", rdp_session::keystore_account_name(app));
}
BENCHMARK(BM_LoadFromSecretService)->Unit(benchmark::kMillisecond);

void BM_Argon2idBare(benchmark::State& state) {
  std::string password = std::string(rdp_session::kKeyDomain) + "0123456789abcdef0123456789abcdef";
  std::array<std::uint8_t, 32> salt{}, out{};
  run_ticked(state, [&] {
    int rc = argon2id_hash_raw(rdp_session::kArgon2Passes, rdp_session::kArgon2MemoryKib,
                               rdp_session::kArgon2Lanes, password.data(), password.size(),
                               salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_Argon2idBare)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  return lm::bench::run_benchmarks(argc, argv, [](const lm::bench::RecordingReporter& r) {
    // Wall time, then CPU time: a load from the file derives the key once and writes the identity
    // back durably, as every load does.
    lm::bench::print_ratio(r, "BM_LoadFromFile", "BM_Argon2idBare", 1.1);
    lm::bench::print_ratio(r, "BM_LoadFromFile:cpu_s", "BM_Argon2idBare:cpu_s", 1.1);
  });
}
