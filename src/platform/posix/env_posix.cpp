/*
 * Reads one environment variable: unset gives a default EnvVar, otherwise the value marked Set, or
 * NotUnicode when its bytes are not valid UTF-8.
 */
#include <cstdlib>

#include "platform/env.hpp"
#include "platform/utf8.hpp"

namespace orvik::platform {

EnvVar read_env(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return {};
    std::string value(raw);
    const auto state = is_valid_utf8(value) ? EnvVar::State::Set : EnvVar::State::NotUnicode;
    return {state, std::move(value)};
}

}  // namespace orvik::platform
