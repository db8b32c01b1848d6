/*
 * Turns RUST_LOG-style directive lists into a Filter, formats each event as one escaped text line
 * with a UTC timestamp, and sends the lines through per-target spdlog loggers that share one sink.
 * The active state is an Installed object published through the atomic g_installed. install sets
 * it once, and the test helpers swap it and keep the old ones in g_retired. emit checks enabled (a
 * cached per-target ceiling, then the Filter), builds the finished line itself, and gives it to
 * spdlog, which passes it through unchanged.
 */
#include "common/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "common/escape.hpp"

namespace orvik::log {

// Directive targets are matched against these names as plain string prefixes. The abort is reached
// only for a value outside the enum.
std::string_view target_name(Target target) {
    switch (target) {
        case Target::Service: return "orvik_remote_service";
        case Target::Ipc: return "orvik_remote::service::ipc";
        case Target::Presence: return "orvik_remote::service::presence";
        case Target::SignalingRuntime: return "orvik_remote::signaling::runtime";
        case Target::SignalingConfig: return "orvik_remote::signaling::config";
    }
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// Filter

namespace {

// Compares case-insensitively byte by byte. The cast to unsigned char keeps negative char values
// out of std::tolower.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A level name or number into LEVEL, nullopt standing for "off"; false when it is neither. (Not an
// optional of an optional: GCC 12 warns of reading the empty inner one as it is copied out.)
bool parse_level(std::string_view s, std::optional<Level>& level) {
    // "off" and "0" are accepted in any letter case, for example "OFF".
    if (iequals(s, "off") || s == "0") {
        level.reset();
        return true;
    }
    static constexpr struct {
        std::string_view name, number;
        Level level;
    } levels[] = {{"error", "1", Level::Error}, {"warn", "2", Level::Warn},   {"info", "3", Level::Info},
                  {"debug", "4", Level::Debug}, {"trace", "5", Level::Trace}};
    for (const auto& l : levels) {
        if (iequals(s, l.name) || s == l.number) {
            level = l.level;
            return true;
        }
    }
    return false;
}

// Bytes from 0x80 up are allowed so that UTF-8 target names pass unchecked.
bool is_target_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// For "orvik_remote::service=debug" this gives target "orvik_remote::service" at Debug. For
// "x[s{f=1}]=warn" the '=' inside the braces is skipped at depth 2, so the item splits at the last
// '=', the level is Warn, and the directive is target "x" with span_only set.
std::optional<Directive> parse_directive(std::string_view item) {
    // A bare level is the default for every target.
    if (std::optional<Level> level; parse_level(item, level)) return Directive{"", level, false};

    Directive d;
    std::string_view rest = item;
    std::string_view level_text;
    bool has_level = false;
    // The level follows the last '=' that lies outside a span/field block.
    std::size_t depth = 0, eq = std::string_view::npos;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '[' || rest[i] == '{') ++depth;
        if ((rest[i] == ']' || rest[i] == '}') && depth > 0) --depth;
        if (rest[i] == '=' && depth == 0) eq = i;
    }
    if (eq != std::string_view::npos) {
        level_text = rest.substr(eq + 1);
        rest = rest.substr(0, eq);
        has_level = true;
    }
    std::string_view target = rest;
    auto bracket = rest.find('[');
    if (bracket != std::string_view::npos) {
        // A '[' requires the target part to end in ']', so "a[b=info" is refused.
        if (rest.back() != ']') return std::nullopt;
        target = rest.substr(0, bracket);
        d.span_only = true;
    }
    // An empty target passes only for span directives such as "[s]=info"; "=info" is refused.
    if (target.empty() && !d.span_only) return std::nullopt;
    if (!std::all_of(target.begin(), target.end(), is_target_char)) return std::nullopt;
    d.target = std::string(target);
    if (has_level) {
        // An unknown level such as "x=loud" refuses the whole directive.
        if (!parse_level(level_text, d.level)) return std::nullopt;
    } else {
        d.level = Level::Trace;  // a bare target enables everything under it
    }
    return d;
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
    // The most specific directive decides: longer targets first; of two for the same target,
    // the later one in the list.
    std::reverse(directives_.begin(), directives_.end());
    // For "a=info,a=off" the reverse gives [a=off, a=info], and the stable sort keeps that order,
    // so the later "a=off" wins.
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

// Empty items are skipped, so "info,,x=debug" gives two directives, and "" gives a Filter with no
// directives that passes nothing. One bad item refuses the whole list.
std::optional<Filter> Filter::parse(std::string_view spec) {
    std::vector<Directive> directives;
    while (true) {
        auto comma = spec.find(',');
        auto item = spec.substr(0, comma);
        if (!item.empty()) {
            auto d = parse_directive(item);
            if (!d) return std::nullopt;
            directives.push_back(std::move(*d));
        }
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    return Filter(std::move(directives));
}

Filter Filter::info() { return Filter({Directive{"", Level::Info, false}}); }

// Unset, NotUnicode and unparsable values all fall back to info. A set but empty value parses to a
// Filter with no directives, so it disables all logging.
Filter Filter::from_env(const platform::EnvVar& var) {
    if (var.state != platform::EnvVar::State::Set) return info();
    if (auto parsed = parse(var.value)) return std::move(*parsed);
    return info();
}

// Directives are already in specificity order, so the first one whose target is a prefix decides.
// The empty target matches every name. With "info,orvik_remote::service::ipc=trace", Ipc at Debug
// passes (4 <= 5) but Presence at Debug falls to the empty target and fails (4 > 3). An "off"
// directive, or no match at all, gives false.
bool Filter::enabled(std::string_view target, Level level) const {
    for (const auto& d : directives_) {
        if (d.span_only) continue;
        if (target.starts_with(d.target)) return d.level && level <= *d.level;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Line format

namespace {

void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        // A nonzero count means append_control_escape wrote an escape for that many bytes; the
        // loop's own increment supplies the last one.
        if (const auto taken = append_control_escape(out, text, i)) {
            i += taken - 1;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

// Each name is five characters wide, so messages start in the same column.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    std::abort();
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Counts days from 0000-03-01, so a leap day falls at the end of its year; 146097 is the
    // number of days in a 400-year era. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10,
    // giving d 1, m 1 and y 1969 + 1 = 1970.
    z += 719468;
    // Floor division, so negative day counts fall into the earlier era.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a March-based year, so they belong to the next calendar year.
    if (m <= 2) ++y;
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::int64_t secs = us / 1000000;
    // Floors toward the past for times before the epoch. With -1 µs this gives secs -1 and frac
    // 999999, then days -1 and sod 86399, which is 1969-12-31T23:59:59.999999Z.
    std::int64_t frac = us % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    std::string out;
    // Years after 9999 get a leading '+', and negative years a '-' with at least four digits.
    if (year > 9999)
        out = fmt::format("+{}", year);
    else if (year < 0)
        out = fmt::format("-{:04}", -year);
    else
        out = fmt::format("{:04}", year);
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", month, day, sod / 3600,
                   (sod / 60) % 60, sod % 60, frac);
    return out;
}

// Builds "<timestamp> <LEVEL> <message> name=value ..." ending in '\n'. Field names are escaped
// like text values; numbers are written in decimal through fmt.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                        std::span<const Field> fields) {
    std::string line = format_timestamp(when);
    line.push_back(' ');
    line.append(level_text(level));
    line.push_back(' ');
    append_escaped(line, message);
    for (const auto& f : fields) {
        line.push_back(' ');
        append_escaped(line, f.name);
        line.push_back('=');
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string_view>)
                    append_escaped(line, v);
                else if constexpr (std::is_same_v<T, bool>)
                    line.append(v ? "true" : "false");
                else
                    fmt::format_to(std::back_inserter(line), "{}", v);
            },
            f.value.get());
    }
    line.push_back('\n');
    return line;
}

// ---------------------------------------------------------------------------------------------
// The installed logger

namespace {

// spdlog does the locking; the line is already complete when it reaches the sink, so the sink
// writes it with one call. A failed write is thrown back to the logger, whose error handler
// (ours, see `make_installed`) reports it.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LineSink(std::optional<platform::AppendFile> file, std::function<void(std::string_view)> capture)
        : file_(std::move(file)), capture_(std::move(capture)) {}

protected:
    // The capture callback takes priority over the file. A file that is absent or not open falls
    // back to standard error.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string_view line(msg.payload.data(), msg.payload.size());
        if (capture_) {
            capture_(line);
        } else if (file_ && file_->is_open()) {
            if (auto r = file_->write(line); !r) throw spdlog::spdlog_ex("failed writing to the log file: " + r.error());
        } else {
            platform::write_stderr(line);
        }
    }
    // Nothing is buffered here, since each line goes out in a single write.
    void flush_() override {}

private:
    std::optional<platform::AppendFile> file_;
    std::function<void(std::string_view)> capture_;
};

struct Installed {
    Filter filter;
    std::shared_ptr<LineSink> sink;
    // One logger per target over the one shared sink.
    std::array<std::shared_ptr<spdlog::logger>, TARGET_COUNT> loggers;
    // The most verbose level the filter allows for this target; it is valid only when any is true.
    std::array<Level, TARGET_COUNT> max_level{};  // quick reject before formatting
    // False when the filter allows no level for the target, for example under "off".
    std::array<bool, TARGET_COUNT> any{};
};

// Readers load this without the mutex. g_install_mutex only orders installs and replacements
// against each other.
std::atomic<Installed*> g_installed{nullptr};
std::mutex g_install_mutex;
// Loggers replaced by tests stay alive (a thread of an earlier test may still hold one) and
// reachable.
std::vector<std::unique_ptr<Installed>> g_retired;

// The returned object is owned through g_installed, or through g_retired once it is replaced.
Installed* make_installed(Filter filter, std::shared_ptr<LineSink> sink) {
    auto* inst = new Installed{std::move(filter), std::move(sink), {}, {}, {}};
    for (std::size_t i = 0; i < TARGET_COUNT; ++i) {
        auto target = static_cast<Target>(i);
        auto logger = std::make_shared<spdlog::logger>(std::string(target_name(target)), inst->sink);
        // spdlog is set to let everything through, because all filtering is done earlier in
        // enabled.
        logger->set_level(spdlog::level::trace);
        // The "%v" pattern with an empty end-of-line writes only the payload, so the '\n' added by
        // format_line stays the only line feed.
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, ""));
        // spdlog's own handler reports at most one failure a second and drops the rest; a lost
        // log line must never go unnoticed, so every failure gets its own notice line, written
        // whole so that notices from several threads do not interleave.
        logger->set_error_handler([name = logger->name()](const std::string& error) {
            std::string notice = "[*** LOG ERROR ***] [" + name + "] ";
            append_escaped(notice, error);
            notice.push_back('\n');
            platform::write_stderr(notice);
        });
        inst->loggers[i] = std::move(logger);
        // Scans from Trace downward. Under "info" this finds Info first, so max_level becomes
        // Info. A single matching directive decides every level for a target, so lower levels are
        // enabled too.
        for (auto lvl : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
            if (inst->filter.enabled(target_name(target), lvl)) {
                inst->max_level[i] = lvl;
                inst->any[i] = true;
                break;
            }
        }
    }
    return inst;
}

}  // namespace

bool install(Filter filter, std::optional<platform::AppendFile> file) {
    std::lock_guard lock(g_install_mutex);
    // A second install keeps the first logger; the new filter and file are dropped.
    if (g_installed.load() != nullptr) return false;
    g_installed.store(make_installed(std::move(filter), std::make_shared<LineSink>(std::move(file), nullptr)));
    return true;
}

void install_for_tests(Filter filter, std::function<void(std::string_view)> capture) {
    std::lock_guard lock(g_install_mutex);
    if (auto* old = g_installed.load()) g_retired.emplace_back(old);
    g_installed.store(make_installed(std::move(filter), std::make_shared<LineSink>(std::nullopt, std::move(capture))));
}

void uninstall_for_tests() {
    std::lock_guard lock(g_install_mutex);
    if (auto* old = g_installed.load()) g_retired.emplace_back(old);
    // Afterwards enabled returns false and emit does nothing until another install.
    g_installed.store(nullptr);
}

bool enabled(Target target, Level level) {
    const Installed* inst = g_installed.load();
    if (inst == nullptr) return false;
    const auto i = static_cast<std::size_t>(target);
    // The cached flags reject most events cheaply before the full prefix scan of the filter.
    return inst->any[i] && level <= inst->max_level[i] && inst->filter.enabled(target_name(target), level);
}

void emit(Target target, Level level, std::string_view message, std::initializer_list<Field> fields) {
    const Installed* inst = g_installed.load();
    if (inst == nullptr || !enabled(target, level)) return;
    const std::string line =
        format_line(std::chrono::system_clock::now(), level, message, std::span<const Field>(fields.begin(), fields.size()));
    // Every line is passed at spdlog's info level, because the real level is already written into
    // the text and spdlog filters nothing.
    inst->loggers[static_cast<std::size_t>(target)]->log(spdlog::source_loc{}, spdlog::level::info,
                                                           spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace orvik::log
