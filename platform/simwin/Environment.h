// simwin internals: the environment of the module's process, for ExpandEnvironmentStringsA and
// for the control side that turns crash-control texts into paths. Not part of the control API.
#pragma once

#include <string>

namespace simwin::detail {

// "%SystemRoot%\\x" -> "C:\\Windows\\x", with the variables a 32-bit service process sees on
// this machine's architecture; an unknown or empty name stays as written.
std::string ExpandMachineEnvironment(const std::string& text);

}  // namespace simwin::detail
