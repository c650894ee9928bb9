// The web view's own refusal of every load that the pages' content security policy does not
// allow: the policy written as WebKit content rules (a JSON rule list) that the web view's loader
// applies to each load of the application's frames and of the workers and worklets they start.
// The policy alone does not hold everything there: WebKit lets a worklet's module imports and a
// page's preconnections go anywhere. Pure text rules, no web view.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lm::platform {

// The content rules for `csp`, for pages of `app_origin` ("scheme://host[:port]", what 'self'
// means):
// - every load is refused unless the policy's directive for its kind names its address (the
//   directive, else its fallback, else default-src; a kind no directive governs is not
//   restricted): script-src, style-src, img-src, font-src, connect-src (fetch, XHR, WebSocket,
//   EventSource, beacons and whatever else WebKit files as "raw", worklet imports among them),
//   media-src, frame-src (child-src, default-src) for frame documents, default-src for the rest;
//   the application's own documents always load;
// - sources are read as the policy reads them: 'self', "scheme:" (http: also admits https:, ws:
//   also wss:), "*", and host sources with an optional "*." prefix, port (":*" for any) and path
//   (a prefix when it ends in "/"); keywords, nonces, hashes and sources that cannot be written
//   exactly as a rule (an IPv6 host, a host source without a scheme) admit nothing;
// - loads made by the documents of frame-src's host origins (the admitted foreign frames, whose
//   own policies bind them) are left to those documents;
// - last, every load of a host in `refused_hosts` is refused, from any frame, by any scheme and
//   port: those names are answered inside the program, never by the network.
std::string request_rules_for_policy(std::string_view csp, std::string_view app_origin,
                                     std::span<const std::string_view> refused_hosts);

} // namespace lm::platform
