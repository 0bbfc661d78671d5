// The error codes the parent sees.
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"

namespace qel::contract {

using qel::HelperError;

namespace code {
// Each constant is the code text carried in a HelperError: helperError below builds an Error from
// one, and toWire hands a coded error back unchanged, so these strings are what the parent matches
// on.
inline constexpr std::string_view kNotAuthenticated = "NOT_AUTHENTICATED";
inline constexpr std::string_view kAuthFailed = "AUTH_FAILED";
inline constexpr std::string_view kProtocolMismatch = "PROTOCOL_MISMATCH";
// toWire falls back to this code, paired with the error's own text, when the error's chain holds
// no coded error.
inline constexpr std::string_view kInternal = "INTERNAL";
inline constexpr std::string_view kUnsupported = "UNSUPPORTED";
inline constexpr std::string_view kInvalidTarget = "INVALID_TARGET";
inline constexpr std::string_view kApprovalInvalid = "APPROVAL_INVALID";
inline constexpr std::string_view kApprovalReplay = "APPROVAL_REPLAY";
inline constexpr std::string_view kPermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kPermissionNotDetermined = "PERMISSION_NOT_DETERMINED";
inline constexpr std::string_view kStaleRef = "STALE_REF";
inline constexpr std::string_view kAXUnsupported = "AX_UNSUPPORTED";
inline constexpr std::string_view kAXFailed = "AX_FAILED";
inline constexpr std::string_view kCaptureFailed = "CAPTURE_FAILED";
inline constexpr std::string_view kWindowNotFound = "WINDOW_NOT_FOUND";
inline constexpr std::string_view kInvalidCoordinateFrame = "INVALID_COORDINATE_FRAME";
inline constexpr std::string_view kInputFailed = "INPUT_FAILED";
inline constexpr std::string_view kBackgroundUnavailable = "BACKGROUND_UNAVAILABLE";
inline constexpr std::string_view kInvalidKey = "INVALID_KEY";
inline constexpr std::string_view kTimeout = "TIMEOUT";
}  // namespace code

// Copies the code into an owned std::string because Error::helper takes one. The message is empty
// by default, so helperError(code::kTimeout) carries the code alone.
inline Error helperError(std::string_view code, std::string message = {}) {
  return Error::helper(std::string(code), std::move(message));
}

// The wire form of any error: its coded error when the chain holds one, else INTERNAL with the
// error's text.
HelperError toWire(const Error& err);

}  // namespace qel::contract
