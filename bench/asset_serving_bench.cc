// Serving the embedded files: the asset protocol (resolve, unpack, type, policy) against a bare
// BrotliDecoderDecompress of the same bodies. Two tables: the embedded one, and a synthetic one
// shaped like a built single-page app (module scripts, a style sheet, fonts).
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include "platform/embedded_assets.h"
#include "platform/web_assets.h"

namespace {

using lm::platform::AssetStore;
using lm::platform::EmbeddedAssets;
using lm::platform::EmbeddedFile;

const std::string kPolicy = "default-src 'self'; script-src 'self'; img-src 'self' data: https:";

struct SyntheticTable {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<EmbeddedFile> files;

  SyntheticTable() {
    std::mt19937 rng(7);
    const char* words[] = {"const ", "function ", "return ", "export ", "import ", "=> ",
                           "{ ",     "} ",        "this.",   "props",   "state",   "render",
                           "(",      ")",         ";\n",     "value",   "0x1f"};
    auto text_file = [&](std::size_t size) {
      std::string s;
      while (s.size() < size) s += words[rng() % std::size(words)];
      return s;
    };
    auto binary_file = [&](std::size_t size) {
      std::string s(size, '\0');
      for (auto& c : s) c = static_cast<char>(rng());
      return s;
    };
    std::vector<std::pair<std::string, std::string>> raw;
    raw.emplace_back("/index.html", text_file(1241));
    for (int i = 0; i < 12; ++i)
      raw.emplace_back("/assets/chunk-" + std::to_string(10000000 + i) + ".js", text_file(180000));
    raw.emplace_back("/assets/index-12345678.css", text_file(90000));
    for (int i = 0; i < 8; ++i)
      raw.emplace_back("/fonts/f" + std::to_string(i) + "-400-normal.woff2", binary_file(30000));
    std::sort(raw.begin(), raw.end());
    for (auto& [path, body] : raw) {
      std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(body.size()) + 64);
      std::size_t size = packed.size();
      BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                            reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                            packed.data());
      packed.resize(size);
      paths.push_back(path);
      bodies.push_back(std::move(packed));
      files.push_back({});
      files.back().unpacked_size = body.size();
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      files[i].path = paths[i];
      files[i].brotli = bodies[i];
    }
  }
};

const SyntheticTable& synthetic() {
  static const SyntheticTable table;
  return table;
}

EmbeddedAssets table_for(int which) {
  if (which == 0) return lm::web::embedded_assets();
  return EmbeddedAssets{synthetic().files};
}

std::size_t total_bytes(const EmbeddedAssets& a) {
  std::size_t n = 0;
  for (const auto& f : a.files) n += f.unpacked_size;
  return n;
}

void BM_ServeAsset(benchmark::State& state) {
  AssetStore store(table_for(static_cast<int>(state.range(0))));
  std::vector<std::string> targets;
  for (const auto& f : store.files()) targets.emplace_back(f.path);
  for (auto _ : state) {
    for (const auto& t : targets) {
      auto r = lm::platform::serve_asset(store, t, kPolicy);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(
      state.iterations() * total_bytes(table_for(static_cast<int>(state.range(0))))));
}

void BM_BareBrotliDecompress(benchmark::State& state) {
  EmbeddedAssets assets = table_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& f : assets.files) {
      std::vector<std::uint8_t> out(f.unpacked_size);
      std::size_t size = out.size();
      BrotliDecoderDecompress(f.brotli.size(), f.brotli.data(), &size, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(assets)));
}

// Argument 0: the embedded table; 1: the synthetic single-page-app table.
BENCHMARK(BM_ServeAsset)->Arg(0)->Arg(1);
BENCHMARK(BM_BareBrotliDecompress)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
