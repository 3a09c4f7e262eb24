// Errors the driver leaves under HKLM\SYSTEM\CurrentControlSet\services\KyrSecGuardlog: each is
// read, deleted and reported once.
#pragma once

void CheckDriverEntryError();
void CheckDriverMemoryLeak();
