// Marks what the module library exports: CModuleSelfGuard and CSingleton<CModuleSelfGuard>.
#pragma once

#if defined(_WIN32)
#if defined(ORVEL_SELFGUARD_BUILD)
#define SG_EXPORT __declspec(dllexport)
#else
#define SG_EXPORT __declspec(dllimport)
#endif
#else
#define SG_EXPORT __attribute__((visibility("default")))
#endif
