#pragma once

#include <filesystem>
#include <string>

#include "firewall/firewall_error.h"
#include "runtime/task.h"

namespace kelvaron::firewall {

/// Runs `program -f -` with the script as its standard input. Anything but exit status 0 is a failure that carries
/// the program's standard error. Destroying the task kills the program.
Task<FirewallResult<>> run_script_process(std::filesystem::path program, std::string script);

}  // namespace kelvaron::firewall
