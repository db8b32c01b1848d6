#pragma once
// Reading environment variables. Unset, not valid Unicode and set (possibly empty) are kept apart,
// because the callers treat each differently.
#include <string>

namespace orvik::platform {

struct EnvVar {
    enum class State { Unset, NotUnicode, Set };
    State state = State::Unset;
    // Set: the value as UTF-8. NotUnicode: the raw value (bytes on Linux, WTF-8 on Windows), which
    // still works as a path on this platform.
    std::string value;

    bool is_set() const { return state != State::Unset; }
};

EnvVar read_env(const char* name);

}  // namespace orvik::platform
