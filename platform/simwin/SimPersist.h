// simwin control side of what a machine keeps across a reboot, for a boot that runs in a new
// OS process (the simulator gives every boot one). Module code never includes it.
//
// The machine's files live in its folder already. What it holds in memory and a reboot keeps is
// saved to <machine>/.simwin/state: the registry (every key with the case it was created with
// and whether it is volatile, every value with its type and exact bytes) and the records of the
// event logs. Services marked for deletion are left out, with their keys: a reboot deletes them.
#pragma once

#include <string>

namespace simwin {

// Writes the state file of the machine's folder (replacing an earlier one). False with
// *error set when it cannot be written.
bool SaveMachineState(std::string* error);

// True when the machine's folder holds a state file.
bool HasSavedMachineState();

// Brings a fresh machine (ResetMachine on the folder of the saved one) up as the saved machine
// comes up after a reboot: its registry less the volatile keys, the service database built from
// the registry with every service stopped and the driver model unloaded, and its event logs.
// Processes, handles, faults and program behaviours are those of a fresh machine. False with
// *error set when the state file is missing or malformed (the machine is then left fresh).
bool BootSavedMachine(std::string* error);

}  // namespace simwin
