// Programs started on the simulated machine: shared by CToolUtil::StartProcess and the process
// utility. Internal to the reference host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtref {

// 0 when `path` names an existing file of the machine, else ERROR_FILE_NOT_FOUND (also for a
// missing folder or a folder in its place: a start reports every such case alike).
uint32_t CheckProgram(const std::string& path);

// The command line Windows builds: the quoted program path, then the arguments, each quoted when
// it is empty or holds blanks.
std::string CommandLine(const std::string& path, const std::vector<std::string>& args);

// Adds the program to simwin's process table as a child of the current process; returns its pid.
int64_t AddProgramProcess(const std::string& path, const std::vector<std::string>& args);

}  // namespace qvtref
