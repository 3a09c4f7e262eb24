// Control side of the reference host: how tests and the simulator set the host services up,
// see everything the module sent or set, and deliver server and IPC messages. Module code
// never includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/HostApi.h"

namespace hostref {

struct HostSetup {
  std::string rootPath = "C:/Program Files/Orvel";
  std::string clientPath = "C:/Program Files/Orvel/client";
  std::string globalCfgPath = "C:/ProgramData/Orvel";
  std::string appDir = "C:/Program Files/Orvel/bin";
  std::string hostProgram = "Brevant.exe";  // application file path = appDir + "/" + hostProgram
  std::string clientVersion = "3.0.0.1000";
  std::string cgroupPath = "/sys/fs/cgroup/orvel/children";
  // Which services exist. An absent one answers as the module's callers expect: null singleton
  // or null interface.
  bool hasConfig = true;
  bool hasPathInfo = true;
  bool hasMsgTransmit = true;
  bool hasIpc = true;
  std::string logFile;  // where the log writes its lines; empty: nowhere (kept in memory only)
};

// Brings the host up: creates the service singletons that exist, clears every record. The
// host program becomes a process of the simulated machine (pid 1000, the current and the
// service process) unless one with that pid exists already.
HOSTREF_API void Init(const HostSetup& setup);
// Stops the delivery threads and removes the singletons Init created.
HOSTREF_API void Shutdown();
HOSTREF_API const HostSetup& Setup();

// ---------------------------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------------------------
struct LogLine {
  int64_t wallMs = 0;
  int level = 0;
  std::string file;
  int line = 0;
  std::string text;
};
HOSTREF_API std::vector<LogLine> LogLines();
// True when a line whose text contains `part` was written (with that level, when level >= 0).
HOSTREF_API bool HasLog(const std::string& part, int level = -1);
HOSTREF_API void ClearLog();
// Called for every line as it is written (on the writer's thread).
HOSTREF_API void SetLogSink(std::function<void(const LogLine&)> sink);

// ---------------------------------------------------------------------------------------------
// Message transmit service
// ---------------------------------------------------------------------------------------------
struct SentMessage {
  int64_t wallMs = 0;
  std::string type;
  std::string content;
  std::string traceId;
  int nPriority = 0;
  int nFlags = 0;
};
HOSTREF_API std::vector<SentMessage> SentMessages();
HOSTREF_API std::vector<SentMessage> SentMessagesOf(const std::string& type);
HOSTREF_API void ClearSentMessages();
HOSTREF_API void SetMessageSink(std::function<void(const SentMessage&)> sink);
// Types with a registered handler, and how many handlers each has.
HOSTREF_API std::map<std::string, int> RegisteredHandlers();
// Queues a server message for delivery on the service's thread. The delivery itself calls
// every handler registered for the type at that moment; a message without one is recorded as
// undelivered.
HOSTREF_API void DeliverServerMessage(const std::string& type, const std::string& content);
HOSTREF_API std::vector<std::string> UndeliveredTypes();

// ---------------------------------------------------------------------------------------------
// IPC bus
// ---------------------------------------------------------------------------------------------
struct IpcSent {
  int64_t wallMs = 0;
  std::string client;
  std::string type;
  std::string content;
};
HOSTREF_API std::vector<IpcSent> IpcSentMessages();
HOSTREF_API void SetIpcSink(std::function<void(const IpcSent&)> sink);
// Registered client names and the message types each registered for.
HOSTREF_API std::map<std::string, std::vector<std::string>> IpcClients();
// Queues a message for delivery on the bus's thread to every client registered for the type.
HOSTREF_API void DeliverIpcMessage(const std::string& type, const std::string& content,
                                const std::string& fromClient = "orvel_test");

// ---------------------------------------------------------------------------------------------
// Exception-information service
// ---------------------------------------------------------------------------------------------
// Latest value recorded under each name.
HOSTREF_API std::map<std::string, uint64_t> ExceptionInfo();
// Every AddExceptonInfo call in order.
HOSTREF_API std::vector<std::pair<std::string, uint64_t>> ExceptionInfoCalls();
HOSTREF_API void SetExceptionInfoSink(std::function<void(const std::string&, uint64_t)> sink);
HOSTREF_API int MtCallbackCount();
// Calls every registered callback (on the calling thread) and returns the merged map.
HOSTREF_API std::map<std::string, std::string> CollectMtInfo();

// ---------------------------------------------------------------------------------------------
// Configuration store
// ---------------------------------------------------------------------------------------------
struct ConfigRecord {
  bool hasSelfGuardVersion = false;
  std::string selfGuardVersion;
  bool hasDriverState = false;
  bool driverState = false;
  bool hasSelfGuardConfig = false;
  std::string selfGuardConfig;
  std::string selfGuardConfigMd5;
};
HOSTREF_API ConfigRecord ConfigValues();

// ---------------------------------------------------------------------------------------------
// Background threads
// ---------------------------------------------------------------------------------------------
// Waits (on the host clock, without moving time) until every queued server and IPC message
// has been handled and every participant waits.
HOSTREF_API void Settle();

}  // namespace hostref
