#include "loamstead-rdp-session/media_errors.h"

namespace lm::rdp_session {

std::string_view pixel_format_name(PixelFormat format) {
  switch (format) {
  case PixelFormat::kBgra8:
    return "Bgra8";
  case PixelFormat::kNv12:
    return "Nv12";
  case PixelFormat::kP010:
    return "P010";
  case PixelFormat::kRgba8:
    return "Rgba8";
  }
  return "Bgra8";
}

std::string TransportError::display() const {
  switch (kind) {
  case Kind::kClosed:
    return "transport closed";
  case Kind::kCongested:
    return "channel congested";
  case Kind::kNotConnected:
    return "not connected";
  case Kind::kSignaling:
    return "signaling error: " + text;
  case Kind::kIceFailed:
    return "ICE failed";
  case Kind::kPqHandshake:
    return "PQ handshake failed: " + text;
  case Kind::kCryptoFloor:
    return "crypto-floor violation";
  case Kind::kCryptoProtocol:
    return "crypto protocol violation: " + text;
  case Kind::kVersionMismatch:
    return "protocol version mismatch (local " + std::to_string(local_version) + ", peer " +
           std::to_string(peer_version) + ")";
  case Kind::kPlatform:
    return "platform error: " + text;
  }
  return "transport closed";
}

std::string CaptureError::display() const {
  switch (kind) {
  case Kind::kUnavailable:
    return "platform capture unavailable on this OS";
  case Kind::kNotStarted:
    return "capture not started";
  case Kind::kInvalidScope:
    return "requested capture scope is not valid: " + text;
  case Kind::kPermissionDenied:
    return "permission denied (Screen Recording / Accessibility / etc.): " + text;
  case Kind::kTimeout:
    return "timed out waiting for frame";
  case Kind::kUnsupported:
    return "operation unsupported on this platform: " + text;
  case Kind::kPlatform:
    return "platform error: " + text;
  }
  return "capture not started";
}

std::string EncoderError::display() const {
  switch (kind) {
  case Kind::kNotInitialized:
    return "encoder not initialized";
  case Kind::kUnsupportedCodec:
    return "unsupported codec on this platform";
  case Kind::kUnsupportedPixelFormat:
    return "unsupported pixel format: " + std::string(pixel_format_name(format));
  case Kind::kReconfigureRejected:
    return "encoder rejected reconfigure: " + text;
  case Kind::kMalformedInput:
    return "input frame is malformed: " + text;
  case Kind::kPlatform:
    return "platform error: " + text;
  }
  return "encoder not initialized";
}

std::string AudioCaptureError::display() const {
  switch (kind) {
  case Kind::kNoLoopbackDevice:
    return "no loopback / monitor device available";
  case Kind::kPermissionDenied:
    return "permission denied";
  case Kind::kNotStarted:
    return "not started";
  case Kind::kTimeout:
    return "timed out waiting for audio frame";
  case Kind::kPlatform:
    return "platform error: " + text;
  }
  return "not started";
}

Error TransportError::to_error() const {
  return Error{ErrorCode::kNetwork, display()};
}
Error CaptureError::to_error() const {
  return Error{kind == Kind::kTimeout ? ErrorCode::kTimeout : ErrorCode::kUnavailable, display()};
}
Error EncoderError::to_error() const {
  return Error{kind == Kind::kMalformedInput ? ErrorCode::kInvalidArgument
                                             : ErrorCode::kUnavailable,
               display()};
}
Error AudioCaptureError::to_error() const {
  return Error{kind == Kind::kTimeout ? ErrorCode::kTimeout : ErrorCode::kUnavailable, display()};
}

} // namespace lm::rdp_session
