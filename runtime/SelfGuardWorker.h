// The worker: runs the server's commands on the driver and owns the installation lock file and
// the configuration record.
#pragma once

#include <string>

#include "module/Singleton.h"

class CSelfGuardWorker : public CSingleton<CSelfGuardWorker> {
  friend class CSingleton<CSelfGuardWorker>;

 public:
  // Removes the driver (force: also when the state says another program owns it). Returns 0 on
  // success, otherwise an error code with a text.
  int UninstallSelfGuard(std::string& errText, bool force);

 private:
  CSelfGuardWorker();
  ~CSelfGuardWorker() override;
};
