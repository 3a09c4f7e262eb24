#include "sim/DriverEvent.h"

#include <cstring>
#include <limits>

#include "platform/SecGuardDriverInterface.h"
#include "sim/Base64.h"

namespace sgsim {

namespace {

enum class FieldType { kInt32, kUInt32, kInt64, kPath, kBytes16 };

struct Field {
  const char* name;
  size_t offset;
  size_t width;  // bytes the field fills
  FieldType type;
};

const Field kFields[] = {
    {"type", secguard::kOffType, 4, FieldType::kInt32},
    {"pid", secguard::kOffPid, 8, FieldType::kInt64},
    {"path", secguard::kOffPath, secguard::kPathBytes, FieldType::kPath},
    {"parentPid", secguard::kOffParentPid, 8, FieldType::kInt64},
    {"parentPath", secguard::kOffParentPath, secguard::kPathBytes, FieldType::kPath},
    {"file", secguard::kOffArea, secguard::kPathBytes, FieldType::kPath},
    {"file2", secguard::kOffSecond, secguard::kPathBytes, FieldType::kPath},
    {"flags", secguard::kOffSecond, 4, FieldType::kUInt32},
    {"targetPid", secguard::kOffArea, 8, FieldType::kInt64},
    {"targetName", secguard::kOffTargetName, 16, FieldType::kBytes16},
    {"desiredAccess", secguard::kOffDesiredAccess, 4, FieldType::kUInt32},
    {"regOp", secguard::kOffArea, 4, FieldType::kUInt32},
    {"keyPath", secguard::kOffKeyPath, secguard::kKeyPathBytes, FieldType::kPath},
};

const Field* FindField(const std::string& name) {
  for (const Field& f : kFields) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::string FieldList() {
  std::string out;
  for (const Field& f : kFields) out += std::string(out.empty() ? "" : ", ") + f.name;
  return out + ", raw";
}

void PutLe(std::vector<uint8_t>& record, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool Utf8ToUtf16(const std::string& text, std::u16string* out) {
  out->clear();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp = p[i];
    size_t len = 1;
    if (cp >= 0x80) {
      if ((cp & 0xE0) == 0xC0) {
        len = 2;
        cp &= 0x1F;
      } else if ((cp & 0xF0) == 0xE0) {
        len = 3;
        cp &= 0x0F;
      } else if ((cp & 0xF8) == 0xF0) {
        len = 4;
        cp &= 0x07;
      } else {
        return false;
      }
      if (i + len > n) return false;
      for (size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::vector<uint8_t> BuildDriverRecord(const Json::Value& fields) {
  if (!fields.isObject()) throw RecordError("expected an object of record fields");
  std::vector<uint8_t> record(secguard::kEventRecordSize, 0);

  if (fields.isMember("raw")) {
    if (fields.size() != 1) throw RecordError("raw: gives the whole record; no other member goes with it");
    if (!fields["raw"].isString()) throw RecordError("raw: expected a Base64 text");
    std::optional<std::string> bytes = DecodeBase64(fields["raw"].asString());
    if (!bytes) throw RecordError("raw: not valid Base64");
    if (bytes->size() != secguard::kEventRecordSize) {
      throw RecordError("raw: decodes to " + std::to_string(bytes->size()) + " bytes, a record has " +
                        std::to_string(secguard::kEventRecordSize));
    }
    std::memcpy(record.data(), bytes->data(), bytes->size());
    return record;
  }

  std::vector<const Field*> given;
  for (const std::string& name : fields.getMemberNames()) {
    const Field* field = FindField(name);
    if (field == nullptr) throw RecordError(name + ": unknown record field (expected one of " + FieldList() + ")");
    for (const Field* other : given) {
      if (field->offset < other->offset + other->width && other->offset < field->offset + field->width) {
        throw RecordError(name + ": fills the same bytes as " + other->name + " (offset " +
                          std::to_string(field->offset) + "); give one of them");
      }
    }
    given.push_back(field);
    const Json::Value& v = fields[name];
    switch (field->type) {
      case FieldType::kInt32:
        if (!v.isInt()) throw RecordError(name + ": expected a 32-bit whole number");
        PutLe(record, field->offset, static_cast<uint32_t>(v.asInt()), 4);
        break;
      case FieldType::kUInt32:
        if (!v.isUInt() && !(v.isInt() && v.asInt() >= 0)) {
          throw RecordError(name + ": expected a whole number from 0 to 4294967295");
        }
        PutLe(record, field->offset, v.asUInt(), 4);
        break;
      case FieldType::kInt64:
        if (!v.isInt64()) throw RecordError(name + ": expected a 64-bit whole number");
        PutLe(record, field->offset, static_cast<uint64_t>(v.asInt64()), 8);
        break;
      case FieldType::kPath: {
        if (!v.isString()) throw RecordError(name + ": expected a text");
        std::u16string wide;
        if (!Utf8ToUtf16(v.asString(), &wide)) throw RecordError(name + ": not UTF-8");
        const size_t maxUnits = field->width / 2 - 1;  // room for the NUL
        if (wide.size() > maxUnits) {
          throw RecordError(name + ": " + std::to_string(wide.size()) + " UTF-16 units, the field holds " +
                            std::to_string(maxUnits) + " and its NUL");
        }
        for (size_t i = 0; i < wide.size(); ++i) PutLe(record, field->offset + 2 * i, wide[i], 2);
        break;
      }
      case FieldType::kBytes16: {
        if (!v.isString()) throw RecordError(name + ": expected a text");
        const std::string bytes = v.asString();
        if (bytes.size() > 16) throw RecordError(name + ": " + std::to_string(bytes.size()) + " bytes, the field holds 16");
        std::memcpy(&record[field->offset], bytes.data(), bytes.size());
        break;
      }
    }
  }
  return record;
}

}  // namespace sgsim
