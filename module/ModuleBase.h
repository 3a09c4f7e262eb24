// The module interface the host knows.
#pragma once

class IModuleBase {
 public:
  virtual bool IsWork() = 0;
  virtual bool StartWork() = 0;
  virtual bool StopWork() = 0;
};
