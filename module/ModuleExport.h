// Marks what the module library exports: CModuleSelfGuard and CSingleton<CModuleSelfGuard>.
#pragma once

#include "platform/Export.h"

#if defined(ORVEL_SELFGUARD_BUILD)
#define SG_EXPORT SG_DLL_EXPORT
#else
#define SG_EXPORT SG_DLL_IMPORT
#endif
