#pragma once
// The service's logging facade: events with a level, a message and named fields, filtered by
// target with RUST_LOG-style directives, written one whole line at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace orvik::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Where an event comes from. Directives match the target names; lines never show them.
enum class Target : std::uint8_t { Service, Ipc, Presence, SignalingRuntime, SignalingConfig };
inline constexpr std::size_t TARGET_COUNT = 5;
std::string_view target_name(Target target);

// A field value: text (written plain), a number (decimal) or a boolean ("true"/"false").
class Value {
public:
    Value(std::string_view text) : v_(text) {}
    Value(const std::string& text) : v_(std::string_view(text)) {}
    Value(const char* text) : v_(std::string_view(text)) {}
    Value(bool b) : v_(b) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    Value(T n) {
        if constexpr (std::is_signed_v<T>)
            v_ = static_cast<std::int64_t>(n);
        else
            v_ = static_cast<std::uint64_t>(n);
    }
    const auto& get() const { return v_; }

private:
    std::variant<std::string_view, std::int64_t, std::uint64_t, bool> v_;
};

struct Field {
    std::string_view name;
    Value value;
};

// One directive: a level for every target (empty target) or for targets beginning with `target`.
// A level of nullopt is "off".
struct Directive {
    std::string target;
    std::optional<Level> level;
    // Directives naming spans or fields only apply inside spans, which this system never opens.
    bool span_only = false;
};

class Filter {
public:
    Filter() = default;  // no directives: nothing passes
    explicit Filter(std::vector<Directive> directives);

    // Parses one comma-separated directive list; nullopt when any item does not parse.
    static std::optional<Filter> parse(std::string_view spec);
    // The filter for the RUST_LOG variable: "info" when unset, not Unicode or not parsable.
    static Filter from_env(const platform::EnvVar& var);
    static Filter info();

    bool enabled(std::string_view target, Level level) const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;  // most specific first
};

// The line for one event, with its line feed. Control characters in the message and in text
// values are escaped so that one event is always one line.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                        std::span<const Field> fields);
// RFC 3339 UTC with microseconds, e.g. 2026-03-01T08:15:02.004211Z.
std::string format_timestamp(std::chrono::system_clock::time_point when);

// Installs the process-wide logger: lines go to `file` when it is open, else to standard error.
// Returns false (and drops the new logger) when one is already installed.
bool install(Filter filter, std::optional<platform::AppendFile> file);

// Tests: replace whatever is installed with a logger that hands each line to `capture`.
void install_for_tests(Filter filter, std::function<void(std::string_view line)> capture);
// Tests: remove the installed logger so that `install` can be tried again.
void uninstall_for_tests();

bool enabled(Target target, Level level);
void emit(Target target, Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(Target t, std::string_view msg, std::initializer_list<Field> fields = {}) {
    emit(t, Level::Error, msg, fields);
}
inline void warn(Target t, std::string_view msg, std::initializer_list<Field> fields = {}) {
    emit(t, Level::Warn, msg, fields);
}
inline void info(Target t, std::string_view msg, std::initializer_list<Field> fields = {}) {
    emit(t, Level::Info, msg, fields);
}
inline void debug(Target t, std::string_view msg, std::initializer_list<Field> fields = {}) {
    emit(t, Level::Debug, msg, fields);
}

}  // namespace orvik::log
