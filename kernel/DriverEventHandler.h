// Turns one driver event record into the server's event message.
#pragma once

#include <json/json.h>

#include <ctime>
#include <string>
#include <string_view>

// One handler serves one thread (the main loop's).
class CDriverEventHandler {
 public:
  CDriverEventHandler() = default;
  // The members' places, and the texts they refer to, belong to this handler's own message.
  CDriverEventHandler(const CDriverEventHandler&) = delete;
  CDriverEventHandler& operator=(const CDriverEventHandler&) = delete;

  // Builds and sends "T_MSG_KYRSECGUARD_EVENT" for a 2144-byte record; false for an event type
  // it does not know, or when the send fails.
  bool HandleEvent(const unsigned char* record);

  // A path from a record in the local code page, with device names turned into drive names and
  // normalized, into `out` (whose room is reused), which must not hold `localPath`.
  static void ConvertPath(std::string_view localPath, std::string& out);
  // Local code page to UTF-8, without a leading "\??\", with "/" separators, into `out`.
  // `text` may be `out` itself.
  static void Normalize(std::string_view text, std::string& out);
  static std::string Normalize(std::string_view text) {
    std::string out;
    Normalize(text, out);
    return out;
  }

 private:
  // A text member of the message. The member refers to the text the handler keeps for it
  // instead of holding a copy: the text is written again in place for every event, and the
  // member is pointed at it again only when its room moved.
  struct TextMember {
    Json::Value* pValue = nullptr;
    std::string text;
    const char* pBound = nullptr;  // the room the member refers to, if it does
  };
  // Points the member at its text, or gives it a copy when the text holds a NUL (the writer
  // would stop at it).
  static void Bind(TextMember& member);
  // Binds the members every kind has.
  void BindTexts();
  // The member of its own the event's kind has (none for a null name), in place of the last
  // kind's: looked up only when it changes.
  Json::Value* KindMember(const char* name);

  // The members every kind sets, found once, when the message is first built: a member of an
  // object keeps its place for as long as it is not removed, and these never are.
  struct Members {
    Json::Value* pSrcPid = nullptr;
    Json::Value* pSrcParentPid = nullptr;
    Json::Value* pType = nullptr;
    TextMember curTime;
    TextMember appVersion;
    TextMember srcCmd;
    TextMember srcParentCmd;
    TextMember srcProcessPath;
    TextMember srcParentPath;
    TextMember dstPath;
    TextMember srcPath;  // a kind's own: its place is that of the kind member while it lasts
  };

  // The message is kept from one event to the next: its members are set again and the one of
  // another kind removed, which spares building and freeing the whole object for every event.
  Json::Value m_message{Json::objectValue};
  Members m_members;
  const char* m_pKindMember = nullptr;  // the member of the last kind that had one of its own
  Json::Value* m_pKindValue = nullptr;
  std::string m_target;              // an opened process's image path, as the host gives it
  time_t m_curTimeOf = -1;           // the second whose text curTime holds
};
