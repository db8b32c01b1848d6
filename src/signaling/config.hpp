#pragma once
// Which signaling server the client connects to: ORVIK_SIGNALING_URL when set, with a guard that
// keeps a production installation off a server on the local machine, else a built-in default.
// The environment is read afresh at every call.
#include <string>
#include <string_view>

namespace orvik::signaling {

// The default outside production: a server on this machine.
inline constexpr std::string_view LOCAL_SIGNALING_URL = "ws://127.0.0.1:7701/ws";
// The default in production.
inline constexpr std::string_view PRODUCTION_SIGNALING_URL = "wss://signal.orvik-remote.com/ws";

// True when ORVIK_ENV is "prod" or "production", ignoring ASCII case, over the whole value.
bool is_production_env();

// The URL for the next start of the signaling client. Never fails.
std::string signaling_url();

}  // namespace orvik::signaling
