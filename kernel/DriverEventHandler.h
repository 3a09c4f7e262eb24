// Turns one driver event record into the server's event message.
#pragma once

#include <json/json.h>

#include <string>

// One handler serves one thread (the main loop's).
class CDriverEventHandler {
 public:
  // Builds and sends "T_MSG_KYRSECGUARD_EVENT" for a 2144-byte record; false for an event type
  // it does not know, or when the send fails.
  bool HandleEvent(const unsigned char* record);

  // A UTF-16 path from a record (local code page), with device names turned into drive names.
  static std::string ConvertPath(std::string localPath);
  // Local code page to UTF-8, without a leading "\??\", with "/" separators.
  static std::string Normalize(std::string text);

 private:
  // The message is kept from one event to the next: its members are set again and the one of
  // another kind removed, which spares building and freeing the whole object for every event.
  Json::Value m_message{Json::objectValue};
  const char* m_pKindMember = nullptr;  // the member of the last kind that had one of its own
};
