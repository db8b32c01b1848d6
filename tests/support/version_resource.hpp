#pragma once
// The version resource both programs carry, read back through Windows' version API (version.dll).
// Windows only: the Linux build has no resources, and this file is not built there.
#include <string>

namespace orvik::test {

// Checks the version resource of the built program `name` (found with program_path):
//   - fixed part: file and product version both SERVICE_VERSION with a fourth part 0 ("0.1.0"
//     gives 0,1,0,0);
//   - strings of the U.S. English, Unicode table: ProductName "Orvik Remote", CompanyName "Orvik",
//     FileDescription `description`, InternalName `name`, OriginalFilename `name` + ".exe",
//     ProductVersion SERVICE_VERSION and FileVersion SERVICE_VERSION + ".0".
// Failures are reported as GoogleTest failures of the calling test.
void expect_version_resource(const std::string& name, const std::string& description);

}  // namespace orvik::test
