// Export markers of the host libraries, one per library: on Windows each DLL exports what it
// defines and imports what the others define, so a library must not mark another's classes as
// its own. The build of each library defines its *_BUILD name.
//
//   QVTUTIL_API    qvtUtil.dll                 utility library, log and the host clock
//   ORVELCONFIG_API orvelConfig.dll            configuration store
//   ORVELCOMMON_API orvelCommon.dll            path information
//   ORVELMSG_API   orvelMsgTransmitProxy.dll   server message transmit service
//   ORVELIPC_API   orvelIpc.dll                local IPC bus
//   ORVELMT_API    orvelMt.dll                 exception-information service
//   HOSTREF_API    the reference host's control side (tests and the simulator only)
#pragma once

#include "platform/Export.h"

#if defined(QVTUTIL_BUILD)
#define QVTUTIL_API SG_DLL_EXPORT
#else
#define QVTUTIL_API SG_DLL_IMPORT
#endif

#if defined(ORVELCONFIG_BUILD)
#define ORVELCONFIG_API SG_DLL_EXPORT
#else
#define ORVELCONFIG_API SG_DLL_IMPORT
#endif

#if defined(ORVELCOMMON_BUILD)
#define ORVELCOMMON_API SG_DLL_EXPORT
#else
#define ORVELCOMMON_API SG_DLL_IMPORT
#endif

#if defined(ORVELMSG_BUILD)
#define ORVELMSG_API SG_DLL_EXPORT
#else
#define ORVELMSG_API SG_DLL_IMPORT
#endif

#if defined(ORVELIPC_BUILD)
#define ORVELIPC_API SG_DLL_EXPORT
#else
#define ORVELIPC_API SG_DLL_IMPORT
#endif

#if defined(ORVELMT_BUILD)
#define ORVELMT_API SG_DLL_EXPORT
#else
#define ORVELMT_API SG_DLL_IMPORT
#endif

#if defined(HOSTREF_BUILD)
#define HOSTREF_API SG_DLL_EXPORT
#else
#define HOSTREF_API SG_DLL_IMPORT
#endif
