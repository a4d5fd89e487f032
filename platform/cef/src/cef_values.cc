/*
 * Converts UTF-8 strings to UTF-16 and implements a growable list of typed values, plus the named
 * message that carries such a list as its arguments. Setters reach their entry through Slot, which
 * lengthens the list when needed. Getters never change the list, and answer a bad index or a
 * different stored type with a neutral value. Nested lists are held by reference, so the copy
 * methods rebuild them to keep a copy independent of its source.
 */
#include "include/cef_values.h"


std::u16string CefString::ToString16() const {
  std::u16string out;
  // Enough for any input: one to three bytes give one unit, and four bytes give at most two.
  out.reserve(s_.size());
  // UTF-8 to UTF-16 by hand: invalid bytes become U+FFFD instead of throwing.
  size_t i = 0;
  while (i < s_.size()) {
    unsigned char c = static_cast<unsigned char>(s_[i]);
    // Stays in force for bytes that cannot start a sequence: 0x80 to 0xBF and 0xF8 to 0xFF.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6) {
      len = 2;
    } else if ((c >> 4) == 14) {
      len = 3;
    } else if ((c >> 3) == 30) {
      len = 4;
    }
    if (len > 1) {
      // A sequence cut off by the end of the string consumes its lead byte only.
      if (i + len > s_.size()) {
        cp = 0xFFFD;
        len = 1;
      } else {
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. E2 82 AC starts with 2, then becomes 0x82 and finally 0x20AC.
        cp = c & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) {
          unsigned char cc = static_cast<unsigned char>(s_[i + k]);
          if ((cc >> 6) != 2) {
            cp = 0xFFFD;
            // Decoding resumes at the very next byte, so C3 41 yields U+FFFD followed by "A".
            len = 1;
            break;
          }
          cp = (cp << 6) | (cc & 0x3F);
        }
      }
    }
    i += len;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // Surrogate pair: U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp));
    }
  }
  return out;
}

CefRefPtr<CefListValue> CefListValue::Create() { return new CefListValue(); }

bool CefListValue::SetSize(size_t size) {
  entries_.resize(size);
  return true;
}

bool CefListValue::Clear() {
  entries_.clear();
  return true;
}

bool CefListValue::Remove(size_t index) {
  if (index >= entries_.size()) return false;
  entries_.erase(entries_.begin() + static_cast<long>(index));
  return true;
}

// Reordering the variant's alternatives or the enum alone would make this report wrong types.
CefValueType CefListValue::GetType(size_t index) const {
  if (index >= entries_.size()) return VTYPE_INVALID;
  // The variant's order follows the type numbers.
  return static_cast<CefValueType>(entries_[index].index());
}

// No conversion is made, so a stored false looks the same as a missing or differently typed entry;
// GetType tells them apart.
bool CefListValue::GetBool(size_t index) const {
  if (index >= entries_.size()) return false;
  const bool* v = std::get_if<bool>(&entries_[index]);
  return v ? *v : false;
}

int CefListValue::GetInt(size_t index) const {
  if (index >= entries_.size()) return 0;
  const int* v = std::get_if<int>(&entries_[index]);
  return v ? *v : 0;
}

double CefListValue::GetDouble(size_t index) const {
  if (index >= entries_.size()) return 0;
  if (const double* d = std::get_if<double>(&entries_[index])) return *d;
  // An int is widened here, whereas GetInt gives 0 for a stored double.
  if (const int* i = std::get_if<int>(&entries_[index])) return *i;
  return 0;
}

CefString CefListValue::GetString(size_t index) const {
  if (index >= entries_.size()) return CefString();
  const std::string* v = std::get_if<std::string>(&entries_[index]);
  return v ? CefString(*v) : CefString();
}

// Shares the nested list: changes made through the result show in this one.
CefRefPtr<CefListValue> CefListValue::GetList(size_t index) const {
  if (index >= entries_.size()) return nullptr;
  const CefRefPtr<CefListValue>* v = std::get_if<CefRefPtr<CefListValue>>(&entries_[index]);
  return v ? *v : nullptr;
}

// Points into the entry itself, so the result must not be kept across changes to the list.
const std::vector<uint8_t>* CefListValue::GetBinary(size_t index) const {
  if (index >= entries_.size()) return nullptr;
  const CefBinaryEntry* v = std::get_if<CefBinaryEntry>(&entries_[index]);
  return v ? &v->bytes : nullptr;
}

CefListValue::Entry* CefListValue::Slot(size_t index) {
  // Writing index 5 of a two-entry list makes six entries, with nullptr in the gap.
  if (index >= entries_.size()) entries_.resize(index + 1, Entry(nullptr));
  return &entries_[index];
}

bool CefListValue::SetNull(size_t index) {
  *Slot(index) = nullptr;
  return true;
}
bool CefListValue::SetBool(size_t index, bool value) {
  *Slot(index) = value;
  return true;
}
bool CefListValue::SetInt(size_t index, int value) {
  *Slot(index) = value;
  return true;
}
bool CefListValue::SetDouble(size_t index, double value) {
  *Slot(index) = value;
  return true;
}
bool CefListValue::SetString(size_t index, const CefString& value) {
  *Slot(index) = value.ToString();
  return true;
}
bool CefListValue::SetList(size_t index, CefRefPtr<CefListValue> value) {
  // A list holding itself would be a reference cycle. Refusing before Slot is called leaves the
  // list unchanged.
  if (!value || value.get() == this) return false;
  *Slot(index) = std::move(value);
  return true;
}
bool CefListValue::SetBinary(size_t index, std::vector<uint8_t> bytes) {
  *Slot(index) = CefBinaryEntry{std::move(bytes)};
  return true;
}
bool CefListValue::SetDictionary(size_t index) {
  *Slot(index) = CefDictionaryEntry{};
  return true;
}

CefRefPtr<CefListValue> CefListValue::Copy() const { return CopyAtDepth(0); }

CefRefPtr<CefListValue> CefListValue::CopyAtDepth(int depth) const {
  CefRefPtr<CefListValue> out = Create();
  out->entries_.reserve(entries_.size());
  for (const Entry& e : entries_) {
    if (const CefRefPtr<CefListValue>* l = std::get_if<CefRefPtr<CefListValue>>(&e)) {
      // The top list has depth 0. With a kMaxDepth of 3, depths 0 to 2 would be copied and any
      // deeper list replaced by nullptr, which bounds the recursion.
      if (depth + 1 >= kMaxDepth || !*l)
        out->entries_.emplace_back(nullptr);
      else
        out->entries_.emplace_back((*l)->CopyAtDepth(depth + 1));
    } else {
      out->entries_.push_back(e);
    }
  }
  return out;
}

bool CefListValue::CopyEntry(size_t to, const CefListValue& src, size_t from) {
  if (from >= src.entries_.size()) {
    // The target is overwritten even though the call reports failure.
    SetNull(to);
    return false;
  }
  const Entry& e = src.entries_[from];
  if (const CefRefPtr<CefListValue>* l = std::get_if<CefRefPtr<CefListValue>>(&e)) {
    // Copied so that the two parents do not share one nested list.
    if (*l) return SetList(to, (*l)->Copy());
    return SetNull(to);
  }
  if (std::holds_alternative<std::monostate>(e)) return SetNull(to);
  *Slot(to) = e;
  return true;
}

CefRefPtr<CefProcessMessage> CefProcessMessage::Create(const CefString& name) { return new CefProcessMessage(name); }

CefRefPtr<CefProcessMessage> CefProcessMessage::Copy() const {
  CefRefPtr<CefProcessMessage> m = Create(name_);
  // Replaces the new message's arguments with a deep copy, so editing either message leaves the
  // other alone.
  m->args_ = args_->Copy();
  return m;
}
