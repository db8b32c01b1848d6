// OrvikRemoteUpdater: applies an installer package staged in the user's update folder and
// records the outcome in the user's update state.
#include "bin/updater/updater.hpp"
#include "platform/process.hpp"

int main() { return orvik::updater::updater_main(orvik::platform::command_line_args()); }
