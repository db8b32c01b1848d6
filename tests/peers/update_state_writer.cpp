// A writer of the per-user update state, for the tests that kill a process while it saves.
//
//   update_state_writer FIRST
//
// Saves the records FIRST, FIRST+1, ... of support/update_state_sequence.hpp one after the other
// with the updater's own store (update_state.json under LOCALAPPDATA), and prints "saved N" on
// standard output after each save that succeeded. A save that fails prints "failed N: <error>"
// and ends the program with exit code 1. The updater itself saves once per run, right before it
// ends, so a kill at a random moment would seldom find it in the middle of a save; this program
// is in the middle of one most of the time.
//
// It stops on its own after a minute, so that a test that dies cannot leave it writing for ever.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bin/updater/update_state.hpp"
#include "support/update_state_sequence.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: update_state_writer FIRST\n", stderr);
        return 2;
    }
    const std::uint64_t first = std::strtoull(argv[1], nullptr, 10);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (std::uint64_t n = first; std::chrono::steady_clock::now() < end; ++n) {
        const auto saved = orvik::updater::save_update_state(orvik::test::update_state_record(n));
        const std::string line =
            saved ? "saved " + std::to_string(n) + "\n" : "failed " + std::to_string(n) + ": " + saved.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        if (!saved) return 1;
    }
    return 0;
}
