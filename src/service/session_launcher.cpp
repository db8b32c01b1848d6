/*
 * Starts the session host for an established signaling session. It writes the session's record as
 * a JSON hand-off file, picks a user session from the system's list, finds the host executable and
 * charges one start against a locked per-window budget. It then launches the process in that
 * session with the file's path as an argument. hand_off_to_session_host runs these helpers in that
 * order, and the LauncherSeam supplies the session list, the clock and the budget.
 */
#include "service/session_launcher.hpp"

#include <chrono>
#include <cstdio>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/path.hpp"
#include "platform/fs.hpp"
#include "platform/sessions.hpp"
#include "service/paths.hpp"

namespace orvik::service {

// Starts zeroed, so its window_start_secs of 0 makes the first take open a window.
GuardedSpawnBudget SPAWN_BUDGET;

std::string_view wts_state_name(std::uint32_t connect_state) {
    // Any value not listed becomes "other", which pick_interactive_session never selects.
    switch (connect_state) {
        case platform::SESSION_STATE_ACTIVE: return "active";
        case platform::SESSION_STATE_CONNECTED: return "connected";
        case platform::SESSION_STATE_DISCONNECTED: return "disconnected";
        case platform::SESSION_STATE_LISTEN: return "listen";
        default: return "other";
    }
}

std::vector<WtsSession> list_wts_sessions() {
    std::vector<WtsSession> out;
    // Each raw entry is moved from, so its user string is taken rather than copied; an empty user
    // leaves the optional absent.
    for (auto& raw : platform::enumerate_user_sessions()) {
        WtsSession session;
        session.state = std::string(wts_state_name(raw.connect_state));
        if (!raw.user.empty()) session.user = std::move(raw.user);
        session.id = raw.id;
        session.is_console = raw.is_console;
        out.push_back(std::move(session));
    }
    return out;
}

// Three passes in order of preference, each returning the first match in list order. Example: with
// session 2 active but not on the console, and session 1 on the console but only connected, the
// first pass finds nothing and the second returns session 2.
std::optional<WtsSession> pick_interactive_session(const std::vector<WtsSession>& sessions) {
    for (const auto& s : sessions)
        if (s.is_console && s.state == "active") return s;
    for (const auto& s : sessions)
        if (s.state == "active") return s;
    for (const auto& s : sessions)
        if (s.state == "connected") return s;
    return std::nullopt;
}

// The fallback is looked for only in the directory of the running executable; an unknown
// executable path, or one without a parent, gives none.
std::optional<std::string> resolve_session_host_exe() {
    std::string installed = session_host_exe_path();
    if (platform::metadata_exists(installed)) return installed;
    const std::string own_exe = platform::current_exe_path();
    if (own_exe.empty()) return std::nullopt;
    const std::string own_dir = parent_path(own_exe);
    if (own_dir.empty()) return std::nullopt;
    std::string beside = join_path(own_dir, SESSION_HOST_FALLBACK_EXE);
    if (!platform::metadata_exists(beside)) return std::nullopt;
    return beside;
}

std::expected<void, std::string> take_spawn_budget(SpawnBudget& budget, std::uint64_t now_secs) {
    // A clock that reads earlier than the window's start counts as no time passed, so the unsigned
    // difference cannot wrap.
    const std::uint64_t elapsed = now_secs >= budget.window_start_secs ? now_secs - budget.window_start_secs : 0;
    // Example: a window opened at 1000 with one start. Takes at 1050 and 1100 raise the count to
    // 3, and a take at 1110 is refused and changes nothing. A take at 1121 (121 seconds on) opens
    // a new window with count 1.
    if (budget.window_start_secs != 0 && elapsed <= SPAWN_BUDGET_WINDOW_SECS) {
        if (budget.spawns_in_window >= SPAWN_BUDGET_MAX)
            return std::unexpected(std::string("Session Host failed: spawn budget exhausted (crash loop)"));
        ++budget.spawns_in_window;
        return {};
    }
    budget.window_start_secs = now_secs;
    budget.spawns_in_window = 1;
    return {};
}

std::uint64_t unix_time_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

namespace {
// The clock is read under the lock, so that two takes see their times in the order they update.
template <typename Clock>
std::expected<void, std::string> take_guarded_budget(GuardedSpawnBudget& guarded, const Clock& now_secs) {
    std::lock_guard lock(guarded.mutex);
    return take_spawn_budget(guarded.budget, now_secs());
}
}  // namespace

std::expected<void, std::string> take_spawn_budget() { return take_guarded_budget(SPAWN_BUDGET, unix_time_secs); }

// Example: exe C:\P F\h.exe with arguments --pending-session and C:\a b\f.json gives "C:\P
// F\h.exe" --pending-session "C:\a b\f.json".
std::string session_host_command_line(std::string_view exe, const std::vector<std::string>& args) {
    std::string line;
    line += '"';
    line += exe;
    line += '"';
    for (const auto& arg : args) {
        line += ' ';
        if (arg.find(' ') != std::string::npos) {
            line += '"';
            line += arg;
            line += '"';
        } else {
            line += arg;
        }
    }
    return line;
}

std::uint32_t hresult_from_win32(std::uint32_t error) {
    // Zero and values that already look like HRESULTs (negative as signed) pass unchanged.
    if (static_cast<std::int32_t>(error) <= 0) return error;
    // Keeps the low 16 bits and sets the failure bit and the Win32 facility; error 5 becomes
    // 0x80070005.
    return (error & 0x0000FFFFu) | 0x80070000u;
}

std::string hresult_text(std::uint32_t hresult, std::string_view message) {
    char code[16];
    // "0x" plus eight uppercase hex digits is ten characters, which fits the buffer with its
    // terminator.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hresult));
    if (message.empty()) return code;
    return std::string(message) + " (" + code + ")";
}

std::expected<std::uint32_t, std::string> spawn_in_session(const std::string& exe, const std::vector<std::string>& args,
                                                           std::uint32_t session_id) {
    const auto outcome = platform::start_in_session(exe, session_host_command_line(exe, args), args, session_id);
    if (const auto* ok = std::get_if<platform::SessionStartOk>(&outcome)) return ok->pid;
    if (const auto* as_user = std::get_if<platform::SessionStartAsUserFailed>(&outcome)) {
        // The Win32 code is turned into an HRESULT so that its message and hex form come from the
        // HRESULT helpers.
        const std::uint32_t hresult = hresult_from_win32(as_user->error);
        return std::unexpected("CreateProcessAsUserW: " + hresult_text(hresult, platform::hresult_message(hresult)));
    }
    const auto& fallback = std::get<platform::SessionStartFallbackFailed>(outcome);
    return std::unexpected("CreateProcess fallback: " + platform::os_error_text(fallback.error));
}

void log_spawned_session_host(std::uint32_t pid, std::uint32_t session_id) {
    log::info(log::Target::Presence, "spawned session host", {{"pid", pid}, {"session", session_id}});
}

std::string pending_host_session_json(const PendingHostSession& session) {
    // ordered_json keeps insertion order, so the file lists the keys in the order set below.
    nlohmann::ordered_json doc;
    // Set to an empty array first, so a session without capabilities still writes [] rather than
    // null.
    doc["capabilities"] = nlohmann::ordered_json::array();
    for (const auto& capability : session.capabilities) doc["capabilities"].push_back(capability);
    doc["peer_device_id"] = session.peer_device_id;
    doc["peer_display_id"] = session.peer_display_id;
    doc["peer_public_key_b64"] = session.peer_public_key_b64;
    doc["role"] = session.role;
    doc["session_id"] = session.session_id;
    // The texts come from decoded JSON and are valid UTF-8; should one not be, it is written with
    // U+FFFD rather than failing the hand-off.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> hand_off_arguments(std::string_view hand_off_path) {
    return {"--session-helper", "--pending-session", std::string(hand_off_path)};
}

std::vector<std::string> session_helper_arguments() { return {"--session-helper"}; }

std::string path_to_text(std::string_view path) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(path[i]); };
    auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
    std::string out;
    out.reserve(path.size());
    std::size_t i = 0;
    // Each branch writes ASCII, a complete well-formed sequence or REPLACEMENT, so the output is
    // always valid UTF-8.
    while (i < path.size()) {
        const unsigned char b0 = byte(i);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        // A surrogate kept as three bytes (WTF-8) is one unpaired UTF-16 unit: one replacement.
        if (b0 == 0xED && i + 2 < path.size() && in(byte(i + 1), 0xA0, 0xBF) && in(byte(i + 2), 0x80, 0xBF)) {
            out += REPLACEMENT;
            i += 3;
            continue;
        }
        // Well-formed sequences by lead byte: the allowed range of the second byte and the length.
        std::size_t len = 0;
        // lo and hi exclude overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
        // (F4). C0, C1 and F5 to FF keep len 0 and count as stray bytes. A surrogate cut off at
        // the end falls to the ED rule and fails there.
        unsigned char lo = 0x80, hi = 0xBF;
        if (in(b0, 0xC2, 0xDF)) len = 2;
        else if (b0 == 0xE0) len = 3, lo = 0xA0;
        else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) len = 3;
        else if (b0 == 0xED) len = 3, hi = 0x9F;
        else if (b0 == 0xF0) len = 4, lo = 0x90;
        else if (in(b0, 0xF1, 0xF3)) len = 4;
        else if (b0 == 0xF4) len = 4, hi = 0x8F;
        // good counts the bytes accepted, lead included, and only the second byte uses lo and hi.
        // Example: E2 82 at the end of the path gives good 2 and one replacement for both bytes.
        // E0 80 stops at good 1, so E0 is replaced alone and 80 then gets its own replacement.
        std::size_t good = len == 0 ? 0 : 1;
        while (good != 0 && good < len && i + good < path.size() &&
               in(byte(i + good), good == 1 ? lo : 0x80, good == 1 ? hi : 0xBF))
            ++good;
        if (len != 0 && good == len) {
            out.append(path.substr(i, len));
            i += len;
        } else {
            // The longest valid beginning of a sequence, or one stray byte, becomes one replacement.
            out += REPLACEMENT;
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

LauncherSeam default_launcher_seam() { return {list_wts_sessions, unix_time_secs, &SPAWN_BUDGET}; }

std::expected<void, std::string> hand_off_to_session_host(const PendingHostSession& session,
                                                          const LauncherSeam& seam) {
    // The file is written before anything else is checked, and a later failure leaves it in place.
    const std::string hand_off_path = pending_host_session_path();
    if (auto written = platform::write_file(hand_off_path, pending_host_session_json(session)); !written)
        return std::unexpected(std::move(written.error()));

    const auto target = pick_interactive_session(seam.list_sessions());
    if (!target) return std::unexpected(std::string("no interactive session for session host"));

    const auto exe = resolve_session_host_exe();
    if (!exe) return std::unexpected(std::string("OrvikSessionHost.exe missing"));

    const std::string path_text = path_to_text(hand_off_path);

    // Taken only once a session and the executable are found, so those failures cost no start; a
    // start that fails in spawn_in_session still counts.
    if (auto budget = take_guarded_budget(*seam.budget, seam.now_secs); !budget) return budget;

    auto pid = spawn_in_session(*exe, hand_off_arguments(path_text), target->id);
    if (!pid) return std::unexpected(std::move(pid.error()));
    log_spawned_session_host(*pid, target->id);
    return {};
}

std::expected<void, std::string> hand_off_to_session_host(const PendingHostSession& session) {
    return hand_off_to_session_host(session, default_launcher_seam());
}

}  // namespace orvik::service
