#pragma once

namespace orvik::service_program {

// Opens service.log in the data folder for appending (standard error when it cannot be opened),
// builds the filter from RUST_LOG and installs the process-wide logger. Called once by main.
void init_logging();

}  // namespace orvik::service_program
