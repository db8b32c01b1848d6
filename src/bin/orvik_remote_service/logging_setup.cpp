#include "bin/orvik_remote_service/logging_setup.hpp"

#include "common/log.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "service/paths.hpp"

namespace orvik::service_program {

void init_logging() {
    std::optional<platform::AppendFile> file;
    // When the file cannot be opened the lines go to standard error; the open error itself is
    // not reported anywhere.
    if (auto opened = platform::AppendFile::open(service::log_file_path())) file = std::move(*opened);
    auto filter = log::Filter::from_env(platform::read_env("RUST_LOG"));
    (void)log::install(std::move(filter), std::move(file));
}

}  // namespace orvik::service_program
