// Turns one driver event record into the server's event message.
#pragma once

#include <json/json.h>

#include <string>

// One handler serves one thread (the main loop's).
class CDriverEventHandler {
 public:
  CDriverEventHandler() = default;
  // The members' places belong to this handler's own message.
  CDriverEventHandler(const CDriverEventHandler&) = delete;
  CDriverEventHandler& operator=(const CDriverEventHandler&) = delete;

  // Builds and sends "T_MSG_KYRSECGUARD_EVENT" for a 2144-byte record; false for an event type
  // it does not know, or when the send fails.
  bool HandleEvent(const unsigned char* record);

  // A UTF-16 path from a record (local code page), with device names turned into drive names.
  static std::string ConvertPath(std::string localPath);
  // Local code page to UTF-8, without a leading "\??\", with "/" separators.
  static std::string Normalize(std::string text);

 private:
  // The members every kind sets, found once, when the message is first built: a member of an
  // object keeps its place for as long as it is not removed, and these never are.
  struct Members {
    Json::Value* pCurTime = nullptr;
    Json::Value* pAppVersion = nullptr;
    Json::Value* pSrcPid = nullptr;
    Json::Value* pSrcParentPid = nullptr;
    Json::Value* pSrcCmd = nullptr;
    Json::Value* pSrcParentCmd = nullptr;
    Json::Value* pSrcProcessPath = nullptr;
    Json::Value* pSrcParentPath = nullptr;
    Json::Value* pType = nullptr;
    Json::Value* pDstPath = nullptr;
  };

  // The message is kept from one event to the next: its members are set again and the one of
  // another kind removed, which spares building and freeing the whole object for every event.
  Json::Value m_message{Json::objectValue};
  Members m_members;
  const char* m_pKindMember = nullptr;  // the member of the last kind that had one of its own
};
