// The set-up the utility library answers from.
#include "host/ref/util/UtilControl.h"

#include <mutex>

#include "host/ref/util/HostCall.h"

namespace qvtref {

void LogOpenFile(const std::string& hostPath);  // LogMessage.cpp

namespace {

struct SetupState {
  std::mutex m;
  hostref::HostSetup setup;
};

SetupState& S() {
  static SetupState* s = new SetupState;
  return *s;
}

}  // namespace

void ConfigureUtil(const hostref::HostSetup& setup) {
  {
    std::lock_guard<std::mutex> lk(S().m);
    S().setup = setup;
  }
  LogOpenFile(setup.logFile);
}

hostref::HostSetup UtilSetup() {
  std::lock_guard<std::mutex> lk(S().m);
  return S().setup;
}

std::string UtilSetupText(std::string hostref::HostSetup::*field) {
  std::lock_guard<std::mutex> lk(S().m);
  return S().setup.*field;
}

}  // namespace qvtref
