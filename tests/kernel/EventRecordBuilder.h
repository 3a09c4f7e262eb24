// Builds driver event records for tests, field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/SecGuardDriverInterface.h"

class EventRecordBuilder {
 public:
  EventRecordBuilder() : m_bytes(secguard::kEventRecordSize, 0) {}

  EventRecordBuilder& Type(int32_t type) { return Put(secguard::kOffType, type); }
  EventRecordBuilder& Pid(int64_t pid) { return Put(secguard::kOffPid, pid); }
  EventRecordBuilder& Path(const std::u16string& p) { return Text(secguard::kOffPath, secguard::kPathBytes, p); }
  EventRecordBuilder& ParentPid(int64_t pid) { return Put(secguard::kOffParentPid, pid); }
  EventRecordBuilder& ParentPath(const std::u16string& p) { return Text(secguard::kOffParentPath, secguard::kPathBytes, p); }
  EventRecordBuilder& File(const std::u16string& p) { return Text(secguard::kOffArea, secguard::kPathBytes, p); }
  EventRecordBuilder& File2(const std::u16string& p) { return Text(secguard::kOffSecond, secguard::kPathBytes, p); }
  EventRecordBuilder& Flags(uint32_t f) { return Put(secguard::kOffSecond, f); }
  EventRecordBuilder& TargetPid(int64_t pid) { return Put(secguard::kOffArea, pid); }
  EventRecordBuilder& TargetName(const std::string& name) {
    std::memcpy(&m_bytes[secguard::kOffTargetName], name.data(), name.size() < 16 ? name.size() : 16);
    return *this;
  }
  EventRecordBuilder& DesiredAccess(uint32_t a) { return Put(secguard::kOffDesiredAccess, a); }
  EventRecordBuilder& RegOp(uint32_t op) { return Put(secguard::kOffArea, op); }
  EventRecordBuilder& KeyPath(const std::u16string& p) { return Text(secguard::kOffKeyPath, secguard::kKeyPathBytes, p); }
  // Fills a UTF-16 field to its last byte, with no NUL.
  EventRecordBuilder& Fill(size_t offset, size_t bytes, char16_t unit) {
    for (size_t i = 0; i + 1 < bytes; i += 2) {
      m_bytes[offset + i] = static_cast<uint8_t>(unit & 0xFF);
      m_bytes[offset + i + 1] = static_cast<uint8_t>(unit >> 8);
    }
    return *this;
  }

  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  // A heap copy of exactly the record's size, so that a read past its end shows under ASan.
  std::vector<uint8_t> Exact() const { return m_bytes; }

 private:
  template <class T>
  EventRecordBuilder& Put(size_t offset, T value) {
    std::memcpy(&m_bytes[offset], &value, sizeof value);
    return *this;
  }
  EventRecordBuilder& Text(size_t offset, size_t bytes, const std::u16string& text) {
    for (size_t i = 0; i < text.size() && (i + 1) * 2 <= bytes; ++i) {
      m_bytes[offset + i * 2] = static_cast<uint8_t>(text[i] & 0xFF);
      m_bytes[offset + i * 2 + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return *this;
  }

  std::vector<uint8_t> m_bytes;
};
