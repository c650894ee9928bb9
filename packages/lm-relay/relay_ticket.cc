#include "lm-relay/relay_ticket.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/writer.h"

namespace lm::relay {
namespace {

constexpr std::string_view kNotJson = "agent-relay token response was not JSON";
constexpr std::string_view kMissingToken = "agent-relay token response missing 'token'";
constexpr std::string_view kMissingWsPath = "agent-relay token response missing 'ws_path'";
constexpr std::string_view kUnusableWsPath = "agent-relay token response has an unusable 'ws_path'";

// The non-empty string under `key`, if there is one.
const std::string* non_empty_text(const json::Generic& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

std::string api_error_message(std::uint16_t status, std::string_view body) {
  auto parsed = json::parse_relaxed(body);
  if (parsed && parsed->is_object()) {
    // An empty "error" string is still the message: only a missing or non-string one falls back.
    for (std::string_view key : {"error", "message"}) {
      auto it = parsed->find(key);
      if (it != parsed->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return fmt::format("HTTP {}", status);
}

} // namespace

std::string_view trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::string relay_token_url(std::string_view base_url) {
  return fmt::format("{}{}", trim_trailing_slashes(base_url), kRelayTokenPath);
}

std::string relay_url(std::string_view base_url, std::string_view ws_path) {
  std::string_view base = trim_trailing_slashes(base_url);
  std::string ws_base;
  if (base.starts_with("https://")) {
    ws_base = fmt::format("wss://{}", base.substr(8));
  } else if (base.starts_with("http://")) {
    ws_base = fmt::format("ws://{}", base.substr(7));
  } else {
    ws_base = std::string(base);
  }
  ws_base.resize(trim_trailing_slashes(ws_base).size());
  if (ws_path.starts_with('/')) return fmt::format("{}{}", ws_base, ws_path);
  return fmt::format("{}/{}", ws_base, ws_path);
}

bool is_usable_ws_path(std::string_view ws_path) {
  return std::ranges::all_of(ws_path, [](unsigned char c) {
    return !(c < 0x20 || c == 0x7f || c == ' ' || c == '#' || c == '?');
  });
}

net::CoreResult<RelayTicket> read_relay_ticket(std::string_view base_url,
                                               std::string_view request_url,
                                               const net::HttpResponse& response) {
  if (response.status < 200 || response.status > 299) {
    return net::core_fail(net::CoreError::api(std::string(request_url), response.status,
                                              api_error_message(response.status, response.body)));
  }
  auto parsed = json::parse_relaxed(response.body);
  if (!parsed)
    return net::core_fail(net::CoreError::invalid_response(request_url, std::string(kNotJson)));
  const json::Generic& reply = *parsed;
  const json::Generic* fields = &reply;
  if (reply.is_object()) {
    auto data = reply.find("data");
    if (data != reply.end() && data->is_object()) fields = &*data;
  }
  const std::string* token = non_empty_text(*fields, "token");
  if (token == nullptr) {
    return net::core_fail(
        net::CoreError::invalid_response(request_url, std::string(kMissingToken)));
  }
  const std::string* ws_path = non_empty_text(*fields, "ws_path");
  if (ws_path == nullptr) {
    return net::core_fail(
        net::CoreError::invalid_response(request_url, std::string(kMissingWsPath)));
  }
  if (!is_usable_ws_path(*ws_path)) {
    return net::core_fail(
        net::CoreError::invalid_response(request_url, std::string(kUnusableWsPath)));
  }
  return RelayTicket{Secret(*token), relay_url(base_url, *ws_path)};
}

net::CoreResult<RelayTicket> request_agent_relay_token(const net::HttpClient& client,
                                                       std::string_view base_url,
                                                       std::string_view access_token,
                                                       std::string_view device_id,
                                                       const std::atomic<bool>* stop) {
  const std::string url = relay_token_url(base_url);
  std::string body;
  json::Writer(body).open_object().field("deviceId", device_id).close_object();
  net::HttpRequest req(net::HttpMethod::kPost);
  req.header("Authorization", fmt::format("Bearer {}", access_token))
      .header("Content-Type", "application/json")
      .body(std::move(body));
  LM_TRY_ASSIGN(net::HttpResponse response, net::request(client, url, req, stop));
  return read_relay_ticket(base_url, url, response);
}

net::CoreResult<net::WebSocket> connect_agent_relay(const net::HttpClient& client,
                                                    const RelayTicket& ticket,
                                                    const std::atomic<bool>* stop) {
  net::HeaderList headers{{std::string(kRelayTokenHeader), std::string(ticket.token.view())}};
  auto socket = net::connect_websocket(client, ticket.relay_url, headers, stop);
  wipe(headers.front().second);
  LM_TRY(socket);
  if (auto set = socket->set_read_timeout(kRelayReadTimeout); !set) {
    return net::core_fail(net::CoreError::unreachable("agent-relay", std::move(set).error()));
  }
  return std::move(*socket);
}

} // namespace lm::relay
