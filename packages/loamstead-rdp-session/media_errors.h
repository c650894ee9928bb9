// Errors of the media layers a session would run on (transport, screen capture, video encoder,
// audio capture). Only their display texts are used: a SessionError carries them.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace lm::rdp_session {

enum class PixelFormat { kBgra8, kNv12, kP010, kRgba8 };
// "Bgra8", "Nv12", "P010", "Rgba8".
std::string_view pixel_format_name(PixelFormat format);

struct TransportError {
  enum class Kind {
    kClosed,          // "transport closed"
    kCongested,       // "channel congested"
    kNotConnected,    // "not connected"
    kSignaling,       // "signaling error: " + text
    kIceFailed,       // "ICE failed"
    kPqHandshake,     // "PQ handshake failed: " + text
    kCryptoFloor,     // "crypto-floor violation"
    kCryptoProtocol,  // "crypto protocol violation: " + text
    kVersionMismatch, // "protocol version mismatch (local L, peer P)"
    kPlatform,        // "platform error: " + text
  };
  Kind kind = Kind::kClosed;
  std::string text;
  std::uint16_t local_version = 0;
  std::uint16_t peer_version = 0;

  std::string display() const;
  Error to_error() const; // the display text under a coarse category
};

struct CaptureError {
  enum class Kind {
    kUnavailable,      // "platform capture unavailable on this OS"
    kNotStarted,       // "capture not started"
    kInvalidScope,     // "requested capture scope is not valid: " + text
    kPermissionDenied, // "permission denied (Screen Recording / Accessibility / etc.): " + text
    kTimeout,          // "timed out waiting for frame"
    kUnsupported,      // "operation unsupported on this platform: " + text
    kPlatform,         // "platform error: " + text
  };
  Kind kind = Kind::kUnavailable;
  std::string text;

  std::string display() const;
  Error to_error() const; // the display text under a coarse category
};

struct EncoderError {
  enum class Kind {
    kNotInitialized,         // "encoder not initialized"
    kUnsupportedCodec,       // "unsupported codec on this platform"
    kUnsupportedPixelFormat, // "unsupported pixel format: " + format name
    kReconfigureRejected,    // "encoder rejected reconfigure: " + text
    kMalformedInput,         // "input frame is malformed: " + text
    kPlatform,               // "platform error: " + text
  };
  Kind kind = Kind::kNotInitialized;
  std::string text;
  PixelFormat format = PixelFormat::kBgra8;

  std::string display() const;
  Error to_error() const; // the display text under a coarse category
};

struct AudioCaptureError {
  enum class Kind {
    kNoLoopbackDevice, // "no loopback / monitor device available"
    kPermissionDenied, // "permission denied"
    kNotStarted,       // "not started"
    kTimeout,          // "timed out waiting for audio frame"
    kPlatform,         // "platform error: " + text
  };
  Kind kind = Kind::kNoLoopbackDevice;
  std::string text;

  std::string display() const;
  Error to_error() const; // the display text under a coarse category
};

} // namespace lm::rdp_session
