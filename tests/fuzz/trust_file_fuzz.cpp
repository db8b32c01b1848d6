// Fuzz target for the trust file's reader: any input either fails with one text or reads as a
// record whose written form reads back as the same record and is written again byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/trust_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = orvik::service::parse_trust_config(text);
    if (!config) {
        const std::string message =
            orvik::service::fmt_trust_error(orvik::service::TrustError::corrupt(config.error().to_text()));
        if (message.size() <= 21) std::abort();
        return 0;
    }
    const std::string written = orvik::service::serialize_trust_config(*config);
    auto back = orvik::service::parse_trust_config(written);
    if (!back || *back != *config) std::abort();
    if (orvik::service::serialize_trust_config(*back) != written) std::abort();
    return 0;
}
