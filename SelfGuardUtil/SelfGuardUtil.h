// Shared helpers of installation, removal, the worker and the module entry.
#pragma once

// Switches the driver's service protection off, once per process (for an updater).
bool DisableServiceProtect();
