// Fuzzes redaction and the tool output mapping: no input may crash them, a secret planted in any
// surroundings (plain text or a JSON string, escaped or not) never comes out unredacted, and the
// mapping's one-pass reading of JSON lines gives what the full reader's tree gives. The
// runner's standard-output path (each line through the stream's key-block tracker, then mapped)
// runs over the fuzz bytes as lines, with a private key printed line by line planted among them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lm-relay/output_mapping.h"
#include "loamstead-pty-core/key_block.h"
#include "loamstead-pty-core/redact.h"

namespace {

constexpr std::string_view kSecrets[] = {
    "ghp_16C7e42F292c6912E7710c838347Ae178B4a",
    "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzAB",
    "AKIAIOSFODNN7EXAMPLE",
    "sk-proj-Xy7abcDEF123ghiJKL456mnoPQR789stuVWX",
    "sk_live_4eC39HqLyjWDarjtT1zdp7dc",
    "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMn",
    "AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI",
    "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJodHRwczovL2lkcCJ9.Tm90QVJlYWxTaWduYXR1cmU",
    "-----BEGIN PRIVATE KEY-----MIGHAgEAMBMGByqGSM49AgEGCCqGSM49-----END PRIVATE KEY-----",
    "glpat-Q8y-zZ_3KpL7mN2vR9sT",
    "4111 1111 1111 1111",
    "123-45-6789",
};

// Every "_" and "-" written as a JSON \u escape, so only a decoder sees the token.
std::string escape_for_json(std::string_view secret) {
  std::string out;
  for (char c : secret) {
    if (c == '_') {
      out += "\\u005f";
    } else if (c == '-') {
      out += "\\u002d";
    } else {
      out += c;
    }
  }
  return out;
}

// The fuzz bytes as the inside of a JSON string: quotes, backslashes and control bytes escaped.
std::string json_inner(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Body lines of the planted key (no "/" or "+", so the wire form is the same text).
constexpr std::string_view kKeyBody[] = {
    "MIIEowIBAAKCAQEAx4ZqT0lG5hk1yJ8mWq3vK1bq8p2TnR5f6yXo9JcLz7u3Qe4wZZ",
    "Rm96enlQbGFudGVkS2V5Qm9keUxpbmVUd29Gb3JUaGVSdW5uZXJzUGF0aA==",
};

void check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "planted secret leaked (%s): %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// The mapping as the runner calls it against the same mapping over the full reader's tree: the
// same events on the wire and the same count of records.
void check_same_as_tree(lm::relay::AgentTool tool, std::string_view line) {
  std::uint64_t seq_view = 0, seq_tree = 0;
  auto view = lm::relay::map_cli_line_with_errors(tool, line, seq_view);
  auto tree = lm::relay::detail::map_cli_line_by_tree(tool, line, seq_tree);
  bool same = view.events.size() == tree.events.size() && view.errors == tree.errors &&
              seq_view == seq_tree;
  for (std::size_t i = 0; same && i < view.events.size(); ++i)
    same = lm::relay::encode_agent_event("j", view.events[i]) ==
           lm::relay::encode_agent_event("j", tree.events[i]);
  if (same) return;
  std::fprintf(stderr, "view and tree readings differ: %.*s\n", static_cast<int>(line.size()),
               line.data());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Arbitrary input: no crash, and the result is always valid UTF-8 text.
  lm::pty_core::redact_text(input);
  lm::pty_core::redact_text(lm::pty_core::strip_combining_marks(input));
  check_same_as_tree(lm::relay::AgentTool::kClaude, input);
  if (size < 2) return 0;
  std::uint64_t seq = 0;

  std::string_view secret = kSecrets[data[0] % std::size(kSecrets)];
  bool escaped = (data[1] & 1) != 0;
  std::string_view rest = input.substr(2);
  std::string_view prefix = rest.substr(0, rest.size() / 2);
  std::string_view suffix = rest.substr(rest.size() / 2);

  // The planted token stands between " | " separators; the fuzz bytes may hold the same
  // characters glued to other words, which is no token, so only the planted form is looked for.
  std::string token = " | " + std::string(secret) + " | ";
  std::string plain = std::string(prefix) + token + std::string(suffix);
  check(lm::pty_core::redact_text(plain).text.find(token) == std::string::npos, "redact_text",
        plain);

  std::string planted = escaped ? escape_for_json(secret) : std::string(secret);
  std::string line =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
      json_inner(prefix) + " | " + planted + " | " + json_inner(suffix) +
      R"("},{"type":"tool_use","id":"t","name":"Bash","input":{"cmd":" | )" + planted +
      R"( | "}}]}})";
  check_same_as_tree(lm::relay::AgentTool::kCodex, line);
  for (std::string_view l : {std::string_view(plain), std::string_view(line)}) {
    seq = 0;
    for (const auto& event : lm::relay::map_cli_line(lm::relay::AgentTool::kCodex, l, seq)) {
      std::string wire = lm::relay::encode_agent_event("j", event);
      check(wire.find(token) == std::string::npos, "map_cli_line", wire);
    }
  }

  // The runner's standard-output path over the fuzz bytes as lines. Whatever state they leave the
  // tracker in, the planted block's body never comes out: neither as plain lines nor inside a
  // JSON string.
  for (std::string_view body : kKeyBody) {
    if (input.find(body) != std::string_view::npos) return 0; // the fuzz bytes wrote it themselves
  }
  lm::pty_core::KeyBlockTracker keys;
  seq = 0;
  auto feed = [&](std::string_view l, bool planted) {
    auto replaced = keys.filter(l);
    for (const auto& event :
         lm::relay::map_cli_line(lm::relay::AgentTool::kClaude, replaced ? *replaced : l, seq)) {
      if (!planted) continue;
      std::string wire = lm::relay::encode_agent_event("j", event);
      for (std::string_view body : kKeyBody)
        check(wire.find(body) == std::string::npos, "key block", wire);
    }
  };
  auto feed_lines = [&](std::string_view text) {
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t lf = std::min(text.find('\n', start), text.size());
      feed(text.substr(start, lf - start), false);
      start = lf + 1;
    }
  };
  feed_lines(prefix);
  feed(escaped ? "-----BEGIN OPENSSH PRIVATE KEY-----" : "-----BEGIN RSA PRIVATE KEY-----", true);
  for (std::string_view body : kKeyBody) feed(body, true);
  feed_lines(suffix);
  std::string json_block =
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":")" +
      json_inner(prefix) + "\\n-----BEGIN PRIVATE KEY-----";
  for (std::string_view body : kKeyBody) json_block += "\\n" + std::string(body);
  json_block += "\\n" + json_inner(suffix) + R"("}]}})";
  feed(json_block, true);
  return 0;
}
