// embed-assets: turns a folder of built web files into the program's table of brotli-compressed
// files. Writes a C++ source with the index (path, offset, packed and unpacked sizes) and a blob
// of the packed bodies that the source pulls in with .incbin.
//
//   embed-assets [--quality N] <folder> <out.cc> <out.bin>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

namespace {

struct Packed {
  std::string path; // "/assets/app.js"
  std::size_t offset = 0;
  std::size_t packed_size = 0;
  std::size_t unpacked_size = 0;
};

bool read_file(const fs::path& p, std::vector<std::uint8_t>& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::vector<std::uint8_t>& raw, int quality, std::vector<std::uint8_t>& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  out.resize(size);
  if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                            raw.data(), &size, out.data()) == BROTLI_FALSE) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal for arbitrary bytes: printable ASCII as is, the rest as octal escapes
// (octal stops after three digits, so a following digit is never swallowed).
std::string cxx_literal(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      (void)std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// A path for the assembler's .incbin string.
std::string asm_string(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += R"(\\\)";
    out += c;
  }
  return out;
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return h;
}

int usage() {
  std::cerr << "usage: embed-assets [--quality N] <folder> <out.cc> <out.bin>\n";
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  int quality = 9;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quality" && i + 1 < argc) {
      // The whole argument is the number: "high" or "9x" is a usage error, not quality 0 or 9.
      const std::string_view text = argv[++i];
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), quality);
      if (ec != std::errc() || end != text.data() + text.size()) return usage();
      continue;
    }
    args.push_back(a);
  }
  if (args.size() != 3 || quality < 0 || quality > 11) return usage();
  const fs::path root = args[0];
  const fs::path out_cc = args[1];
  const fs::path out_bin = args[2];

  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "embed-assets: not a folder: " << root << "\n";
    return 1;
  }
  std::vector<Packed> files;
  std::vector<fs::path> sources;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::follow_directory_symlink, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string rel = fs::relative(it->path(), root, ec).generic_string();
    files.push_back({"/" + rel, 0, 0, 0});
    sources.push_back(it->path());
  }
  if (ec) {
    std::cerr << "embed-assets: walking " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return files[a].path < files[b].path; });
  if (std::none_of(files.begin(), files.end(),
                   [](const Packed& p) { return p.path == "/index.html"; })) {
    std::cerr << "embed-assets: " << root
              << " has no index.html (the entry page every fallback ends at)\n";
    return 1;
  }

  std::vector<std::uint8_t> blob;
  std::vector<Packed> sorted;
  for (std::size_t i : order) {
    std::vector<std::uint8_t> raw;
    std::vector<std::uint8_t> packed;
    if (!read_file(sources[i], raw)) {
      std::cerr << "embed-assets: cannot read " << sources[i] << "\n";
      return 1;
    }
    if (!compress(raw, quality, packed)) {
      std::cerr << "embed-assets: brotli failed on " << sources[i] << "\n";
      return 1;
    }
    Packed p = files[i];
    p.offset = blob.size();
    p.packed_size = packed.size();
    p.unpacked_size = raw.size();
    blob.insert(blob.end(), packed.begin(), packed.end());
    sorted.push_back(p);
  }

  {
    std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
    bin.write(reinterpret_cast<const char*>(blob.data()),
              static_cast<std::streamsize>(blob.size()));
    if (!bin) {
      std::cerr << "embed-assets: cannot write " << out_bin << "\n";
      return 1;
    }
  }

  std::ostringstream cc;
  cc << "// Generated by embed-assets; do not edit. " << sorted.size() << " files, " << blob.size()
     << " packed bytes, blob digest " << std::hex << fnv1a(blob) << std::dec << ".\n";
  cc << "#include \"platform/web_assets.h\"\n\n";
  cc << "__asm__(\".section .rodata\\n\"\n"
        "        \".balign 16\\n\"\n"
        "        \"lm_web_assets_blob:\\n\"\n"
        "        \".incbin \\\""
     << asm_string(fs::absolute(out_bin).string())
     << "\\\"\\n\"\n"
        "        \".byte 0\\n\"\n"
        "        \".previous\\n\");\n";
  cc << "extern \"C\" const unsigned char lm_web_assets_blob[] "
        "__asm__(\"lm_web_assets_blob\");\n\n";
  cc << "namespace lm::web {\nnamespace {\n\n";
  cc << "const platform::EmbeddedFile kFiles[] = {\n";
  for (const Packed& p : sorted) {
    cc << "    {" << cxx_literal(p.path) << ", {lm_web_assets_blob + " << p.offset << ", "
       << p.packed_size << "}, " << p.unpacked_size << "},\n";
  }
  cc << "};\n\n}  // namespace\n\n";
  cc << "platform::EmbeddedAssets embedded_assets() { return platform::EmbeddedAssets{kFiles}; "
        "}\n\n";
  cc << "}  // namespace lm::web\n";

  std::string text = cc.str();
  // Leave an unchanged source alone so the build does not recompile it.
  std::ifstream old(out_cc, std::ios::binary);
  std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous != text) {
    std::ofstream out(out_cc, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::cerr << "embed-assets: cannot write " << out_cc << "\n";
      return 1;
    }
  }
  return 0;
}
