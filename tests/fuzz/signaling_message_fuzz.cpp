// Fuzz target: one inbound signaling message, as the session hands it to the decoder. Any input
// must give a message or one of the codec's error texts, without a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signaling/codec.hpp"

using namespace orvik::signaling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto result = decode_server_message(bytes);
    if (result) {
        // A decoded message came from an input within the limit, and its text form is one line.
        if (size > SIGNALING_MAX_MESSAGE_BYTES) std::abort();
        const std::string shown = fmt_server_message(*result);
        if (shown.empty() || shown.find('\n') != std::string::npos) std::abort();
    } else {
        const std::string& e = result.error();
        const bool known = e == "message too large" || e.starts_with("json error: ") ||
                           e.starts_with("unsupported protocol version ");
        if (!known) std::abort();
        if (size > SIGNALING_MAX_MESSAGE_BYTES && e != "message too large") std::abort();
    }
    return 0;
}
