#pragma once
// Where the service keeps its files, and the hardening of its data folder.
#include <expected>
#include <string>
#include <vector>

namespace orvik::service {

// Every builder reads its variable anew: nothing is cached. A variable that is set is used exactly
// as it is, even when empty or relative.
std::string data_dir();
std::string log_file_path();
std::string trust_store_path();
std::string pending_host_session_path();
std::string session_host_exe_path();

// The eight arguments given to icacls for the folder.
std::vector<std::string> icacls_arguments(const std::string& folder);

// Creates the data folder (and missing parents) and hardens its access control. The hardening's
// outcome is ignored; only a folder that cannot be created is an error.
std::expected<void, std::string> ensure_data_dir();

}  // namespace orvik::service
