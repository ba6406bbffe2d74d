/*
 * Turns a share's manifest pages from JSON text into plain records, and writes items, manifests
 * and progress back out as ordered JSON. ManifestFromText first mends the strings in the text,
 * then feeds it to a ManifestReader, whose event handlers fill a Manifest as they go. Mending has
 * to come first because the parser refuses ill-formed UTF-8 and lone surrogates; control
 * characters in names are replaced later, once the parser has decoded each string. A handler that
 * returns false ends the parse, and the half-filled Manifest is dropped.
 */
#include "download/types.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "base/json_fields.h"

namespace velto::download {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i] (the backslash), or -1.
int escapedUnit(std::string_view s, std::size_t i) {
  // The length test comes first, so the caller may ask about a position at or past the end, as
  // repairStrings does when it looks for the second half of a pair.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = hexDigit(s[k]);
    if (d < 0) return -1;
    // For the digits d83d, v runs 13, 216, 3459, 55357, which is 0xD83D.
    v = v * 16 + d;
  }
  return v;
}

// Length of the well-formed UTF-8 sequence at s[i] (Unicode's table of well-formed byte
// sequences), or 0 when the bytes there are ill-formed.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  // Past the end b yields 0, which is no continuation byte, so a sequence cut off by the end of
  // the text counts as ill-formed. The index i itself must lie inside s, since a 0 there would
  // pass as ASCII.
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0U; };
  const unsigned c = b(i);
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned x = b(k);
    return x >= lo && x <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  // The narrowed second byte rejects overlong forms: E0 80 80 would spell U+0000 in three bytes,
  // so E0 needs A0 or above, and F0 likewise 90. ED stops at 9F to keep out surrogates, F4 at 8F
  // to stay within U+10FFFF.
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// A copy of the JSON text whose strings hold U+FFFD in place of ill-formed UTF-8 and unpaired
// surrogate escapes; nullopt when nothing needed it. Bytes outside strings are left alone: there
// they are a syntax error either way.
std::optional<std::string> repairStrings(std::string_view s, std::size_t& repairs) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // s[0, copied) is already in out
  const auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    // The copy starts at the first repair, so a page that needs none costs a scan and no
    // allocation.
    if (!out) {
      out.emplace();
      out->reserve(s.size() + 64);
    }
    // Takes over the untouched stretch since the last repair. Repairs must therefore come in
    // rising order without overlap, which the forward scan ensures.
    out->append(s.substr(copied, at - copied));
    out->append(with);
    copied = at + len;
    ++repairs;
  };
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      const int unit = escapedUnit(s, i);
      // A high surrogate is kept only with a low one straight after it, twelve characters in all.
      // Otherwise just its own six are replaced, so in the escapes d800 d83d de00 the first
      // becomes ufffd and the other two survive as a pair.
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escapedUnit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        // Stepping over both characters keeps an escaped quote from ending the string. A backslash
        // at the very end takes i past the size, which the loop condition tolerates.
        i += 2;  // any other escape; the parser judges it
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
    } else if (const std::size_t n = utf8Length(s, i); n > 0) {
      i += n;
    } else {
      // Going one byte at a time cannot swallow the closing quote: E2 82 followed by a quote gives
      // two U+FFFD, and the quote still ends the string.
      replace(i, 1, kReplacement);
      ++i;
    }
  }
  if (out) out->append(s.substr(copied));
  return out;
}

// Replaces the control characters of a name (C0 but NUL, DEL, C1) with U+FFFD, in place: a name
// is printed in terminals and logs, where an escape sequence or a line break would act.
// NUL stays for the safe join to refuse. The text is valid UTF-8 already.
std::size_t replaceControls(std::string& s) {
  const auto isControl = [&](std::size_t i) -> std::size_t {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x01 && c < 0x20) || c == 0x7F) return 1;
    // C1 characters take two bytes in UTF-8, and both must go together or a stray continuation
    // byte would be left behind.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return 2;
    }
    return 0;
  };
  std::size_t found = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const std::size_t n = isControl(i); n > 0) {
      s.replace(i, n, kReplacement);
      // The replacement is three bytes long, so this plus the loop's own step lands on the byte
      // after it.
      i += kReplacement.size() - 1;
      ++found;
    }
  }
  return found;
}

// A JSON number as a signed 64-bit value: out-of-range values saturate, fractions truncate.
std::int64_t saturate(double d) {
  constexpr double two63 = 9223372036854775808.0;
  // The largest int64 would round up to 2^63 as a double, so the bound is 2^63 with a strict
  // comparison. The negated form also catches NaN, and the cast below sees only values it can
  // hold: 1e19 gives 9223372036854775807, -1.9 gives -1.
  if (!(d < two63)) return std::numeric_limits<std::int64_t>::max();
  if (!(d >= -two63)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}
std::int64_t saturate(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}
// Clamps, so that 3000000000 becomes 2147483647 and does not wrap to a negative number.
int toInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Builds a Manifest straight from the parser's events, so a page costs its records and not a
// document tree many times their size, and the file limit stops a page as soon as it is passed.
class ManifestReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ManifestReader(std::size_t maxFiles) : maxFiles_(maxFiles) {}

  Manifest result;
  // Set by fail() just before a handler returns false, so it holds the reason when the reader
  // itself stops the parse.
  std::optional<Error> failure;
  std::size_t controls = 0;  // control characters replaced in names

  bool null() override { return scalar(Value{}); }
  bool boolean(bool) override { return scalar(Value{.type = "boolean"}); }
  bool number_integer(number_integer_t v) override {
    return scalar(Value{.type = "number", .isNumber = true, .number = v});
  }
  // Integers without a minus sign arrive here, up to 2^64 - 1, hence the saturation.
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(Value{.type = "number", .isNumber = true, .number = saturate(v)});
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Value{.type = "number", .isNumber = true, .number = saturate(v)});
  }
  bool string(string_t& v) override { return scalar(Value{.type = "string", .text = &v}); }
  // JSON text has no binary values, but the base class requires the handler.
  bool binary(binary_t&) override { return scalar(Value{.type = "binary"}); }

  bool start_object(std::size_t) override {
    switch (top()) {
      case In::Nothing:
        stack_.push_back(In::Top);
        return true;
      case In::Files:
        // The record is added at its opening brace and scalar() fills it through back(). With a
        // limit of 2, the third brace makes the size 3 and stops the parse before that record's
        // members are read.
        result.Files.emplace_back();
        if (result.Files.size() > maxFiles_) {
          return fail(fmt::format("share manifest has more than {} files", maxFiles_));
        }
        stack_.push_back(In::File);
        return true;
      case In::Lockeds:
        result.LockedFolders.emplace_back();
        stack_.push_back(In::Locked);
        return true;
      case In::Top:
      case In::File:
      case In::Locked:
        if (known()) return typeError("object");
        [[fallthrough]];
      case In::Skip:
      case In::Empty:
        if (top() == In::Empty) return typeError("object");
        // Containers nested in a skipped one push their own Skip, because the end events pop
        // without asking and must stay in step with the start events.
        stack_.push_back(In::Skip);
        return true;
    }
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    // The name belonged to the object just closed; an enclosing object sends a new key before its
    // next value.
    key_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    if (top() == In::Top && (key_ == "files" || key_ == "emptyFolders" || key_ == "lockedFolders")) {
      // If a page repeats one of these names, the second list is appended to the first.
      stack_.push_back(key_ == "files" ? In::Files : key_ == "emptyFolders" ? In::Empty : In::Lockeds);
      return true;
    }
    if (top() == In::Nothing || top() == In::Files || top() == In::Lockeds || top() == In::Empty ||
        ((top() == In::Top || top() == In::File || top() == In::Locked) && known())) {
      return typeError("array");
    }
    stack_.push_back(In::Skip);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    key_.clear();
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    return fail(fmt::format("json: {}", e.what()));
  }

 private:
  // The kind of the innermost open container. stack_ has one entry per open container, and Nothing
  // stands for an empty stack.
  enum class In { Nothing, Top, Files, File, Empty, Lockeds, Locked, Skip };
  struct Value {
    const char* type = "null";
    bool isNumber = false;
    std::int64_t number = 0;
    // Borrowed from the parser for one event, and null for a value that is not a string.
    string_t* text = nullptr;
  };

  In top() const { return stack_.empty() ? In::Nothing : stack_.back(); }

  // Whether the current member of a record is one this reader takes.
  bool known() const {
    static constexpr std::string_view manifestKeys[] = {"files", "emptyFolders", "lockedFolders", "root",
                                                        "nextCursor"};
    static constexpr std::string_view itemKeys[] = {"id",        "name",    "path",       "size",
                                                    "versionOf", "version", "versionRank"};
    static constexpr std::string_view lockedKeys[] = {"id", "path"};
    const auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), key_) != std::end(list); };
    // The answer depends on the place: id is known in a file record but not at the top level.
    // Inside a list or a skipped value it is false.
    switch (top()) {
      case In::Top:
        return in(manifestKeys);
      case In::File:
        return in(itemKeys);
      case In::Locked:
        return in(lockedKeys);
      default:
        return false;
    }
  }

  bool fail(std::string message) {
    failure = Error(std::move(message));
    return false;
  }
  bool typeError(const char* got) {
    // A top-level number gives "json: manifest: expected object, got number", as no key has been
    // seen yet.
    return fail(fmt::format("json: {}: expected {}, got {}", key_.empty() ? "manifest" : key_, expectedFor(), got));
  }
  const char* expectedFor() const {
    switch (top()) {
      case In::Nothing:
        return "object";
      case In::Files:
      case In::Lockeds:
        return "object";
      case In::Empty:
        return "string";
      case In::Top:
        return key_ == "root" || key_ == "nextCursor" ? "string" : "array";
      default:
        return key_ == "size" || key_ == "versionRank" ? "number" : "string";
    }
  }

  bool text(std::string& out, const Value& v) {
    // Null leaves out as it was. The string_view makes this compare characters and not pointers.
    if (v.text == nullptr) return v.type == std::string_view("null") || typeError(v.type);
    out = std::move(*v.text);
    return true;
  }
  // A text that names a file or folder on disk or in the window.
  bool name(std::string& out, const Value& v) {
    if (!text(out, v)) return false;
    controls += replaceControls(out);
    return true;
  }

  bool scalar(const Value& v) {
    const bool isNull = v.type == std::string_view("null");
    switch (top()) {
      case In::Nothing:
        return isNull || typeError(v.type);  // a null page is an empty one
      case In::Skip:
        return true;
      // Null is accepted for a member but not as a list element, here and in emptyFolders below.
      case In::Files:
      case In::Lockeds:
        return typeError(v.type);
      case In::Empty:
        if (v.text == nullptr) return typeError(v.type);
        result.EmptyFolders.push_back(std::move(*v.text));
        controls += replaceControls(result.EmptyFolders.back());
        return true;
      case In::Top:
        if (key_ == "root") return name(result.Root, v);
        if (key_ == "nextCursor") return text(result.NextCursor, v);
        if (known() && !isNull) return typeError(v.type);  // files, emptyFolders, lockedFolders
        return true;
      case In::Locked: {
        Locked& l = result.LockedFolders.back();
        if (key_ == "id") return text(l.ID, v);
        if (key_ == "path") return name(l.Path, v);
        return true;
      }
      case In::File: {
        Item& f = result.Files.back();
        // The ids and versionOf go through text() and keep their control characters; labels and
        // paths go through name(), which replaces them.
        if (key_ == "id") return text(f.ID, v);
        if (key_ == "name") return name(f.Name, v);
        if (key_ == "path") return name(f.Path, v);
        if (key_ == "versionOf") return text(f.VersionOf, v);
        if (key_ == "version") return name(f.Version, v);
        if (key_ == "size" || key_ == "versionRank") {
          if (!v.isNumber) return isNull || typeError(v.type);
          if (key_ == "size") {
            f.Size = v.number;
          } else {
            f.VersionRank = toInt(v.number);
          }
        }
        return true;
      }
    }
    return true;
  }

  std::size_t maxFiles_;
  std::vector<In> stack_;
  std::string key_;
};

}  // namespace

// The key names must match those ManifestReader compares with, or a written manifest would not
// read back. A new field needs an entry here, one in itemKeys and a branch in scalar().
constexpr json::Fields kItemFields{
    json::Field{"id", &Item::ID},
    json::Field{"name", &Item::Name},
    json::Field{"path", &Item::Path},
    json::Field{"size", &Item::Size},
    json::Field{"versionOf", &Item::VersionOf},
    json::Field{"version", &Item::Version},
    json::Field{"versionRank", &Item::VersionRank},
};
constexpr json::Fields kLockedFields{json::Field{"id", &Locked::ID}, json::Field{"path", &Locked::Path}};
constexpr json::Fields kProgressFields{
    json::Field{"index", &Progress::Index},     json::Field{"total", &Progress::Total},
    json::Field{"name", &Progress::Name},       json::Field{"done", &Progress::Done},
    json::Field{"of", &Progress::Of},           json::Field{"doneAll", &Progress::DoneAll},
    json::Field{"ofAll", &Progress::OfAll},     json::Field{"speed", &Progress::Speed},
    json::Field{"eta", &Progress::Eta},         json::Field{"state", &Progress::State},
    json::Field{"message", &Progress::Message},
};

nlohmann::ordered_json ToJSON(const Item& v) {
  return kItemFields.Write(v);
}

nlohmann::ordered_json ToJSON(const Manifest& v) {
  // Starting from array() makes an empty list come out as [] and not as null.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : v.Files) files.push_back(kItemFields.Write(f));
  nlohmann::ordered_json locked = nlohmann::ordered_json::array();
  for (const auto& l : v.LockedFolders) locked.push_back(kLockedFields.Write(l));
  return {{"files", files},
          {"emptyFolders", v.EmptyFolders},
          {"lockedFolders", locked},
          {"root", v.Root},
          {"nextCursor", v.NextCursor}};
}

nlohmann::ordered_json ToJSON(const Progress& v) {
  return kProgressFields.Write(v);
}

Result<Manifest> ManifestFromText(std::string_view text, std::size_t maxFiles, std::size_t* repaired) {
  std::size_t repairs = 0;
  const std::optional<std::string> fixed = repairStrings(text, repairs);
  // Written before the parse, so a failed page still reports its string repairs; replaced control
  // characters are added only on success.
  if (repaired != nullptr) *repaired = repairs;
  ManifestReader reader(maxFiles);
  const std::string_view input = fixed ? std::string_view(*fixed) : text;
  if (!nlohmann::json::sax_parse(input, &reader)) {
    if (reader.failure) return std::move(*reader.failure);
    return Error("json: manifest could not be read");
  }
  if (repaired != nullptr) *repaired += reader.controls;
  return std::move(reader.result);
}

// Writing the document out and reading it again applies the same type checks as for a page. With
// the largest size_t as limit, the file count does not stop it.
Result<Manifest> ManifestFromJSON(const nlohmann::json& j) {
  return ManifestFromText(j.dump(), std::numeric_limits<std::size_t>::max());
}

}  // namespace velto::download
