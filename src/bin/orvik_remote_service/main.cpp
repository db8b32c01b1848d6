/*
 * Hands the process's command-line arguments to run_main and returns its exit code as the
 * process's own.
 */
#include "bin/orvik_remote_service/service_entry.hpp"
#include "platform/process.hpp"

int main() { return orvik::service_program::run_main(orvik::platform::command_line_args()); }
