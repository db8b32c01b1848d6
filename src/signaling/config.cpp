#include "signaling/config.hpp"

#include <optional>

#include "common/log.hpp"
#include "platform/env.hpp"

namespace orvik::signaling {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A variable's value when it is set to valid Unicode; otherwise nothing.
std::optional<std::string> unicode_value(const char* name) {
    platform::EnvVar var = platform::read_env(name);
    if (var.state != platform::EnvVar::State::Set) return std::nullopt;
    return std::move(var.value);
}

// Deliberately crude: any mention of the loopback address or name counts, so that a production
// build is not pointed at a developer's server by accident. Other spellings of the local machine
// (LOCALHOST, [::1]) are not caught.
bool is_local_url(std::string_view url) {
    return url.find("127.0.0.1") != std::string_view::npos || url.find("localhost") != std::string_view::npos;
}

}  // namespace

bool is_production_env() {
    const auto env = unicode_value("ORVIK_ENV");
    if (!env) return false;
    return equals_ignoring_ascii_case(*env, "prod") || equals_ignoring_ascii_case(*env, "production");
}

std::string signaling_url() {
    auto url = unicode_value("ORVIK_SIGNALING_URL");
    if (url && url->empty()) url.reset();
    const bool production = is_production_env();
    if (!url) return std::string(production ? PRODUCTION_SIGNALING_URL : LOCAL_SIGNALING_URL);
    if (!production || !is_local_url(*url)) return std::move(*url);
    if (unicode_value("ORVIK_ALLOW_LOCAL_SIGNALING") == "1") return std::move(*url);
    log::error(log::Target::SignalingConfig,
               "refusing localhost signaling URL in production build (set ORVIK_ALLOW_LOCAL_SIGNALING=1 to override)",
               {{"u", *url}});
    return std::string(PRODUCTION_SIGNALING_URL);
}

}  // namespace orvik::signaling
