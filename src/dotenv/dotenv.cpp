#include "dotenv/dotenv.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/file.h"

extern char** environ;

namespace sablenote::dotenv {
namespace {

// A line may hold at most this many bytes before its LF, a CR before the LF included; a last line
// without LF has the same bound. With its LF a line thus fills at most 64 KiB.
constexpr std::size_t kMaxLineBytes = 65535;
constexpr std::size_t kReadChunkBytes = 16 * 1024;

constexpr std::string_view kDefaultFileName = ".env";
constexpr std::string_view kNoSeparatorError = "Can't separate key from value";
constexpr std::string_view kLineTooLongError = "line too long";
constexpr std::string_view kStreamReadError = "read error";

// The UTF-8 encodings of the characters with the Unicode White_Space property. A byte sequence
// that is not valid UTF-8 never matches one of them, so invalid bytes are never white space.
constexpr std::array<std::string_view, 25> kUnicodeSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Length of the white-space character at the front of `text`, or 0.
std::size_t leadingSpace(std::string_view text) {
  for (std::string_view space : kUnicodeSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Length of the white-space character at the back of `text`, or 0.
std::size_t trailingSpace(std::string_view text) {
  for (std::string_view space : kUnicodeSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

// Trims Unicode white space at both ends.
std::string_view trimUnicodeSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

// Keys are trimmed of ASCII blanks only: vertical tab is not one of them.
bool isAsciiBlank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The map under construction: the ordered entries of a ParseResult plus an index by key.
class EnvMap {
 public:
  explicit EnvMap(std::vector<std::pair<std::string, std::string>>& entries) : entries_(entries) {}

  void set(std::string key, std::string value) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.emplace_back(std::move(key), std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
  }

  // The value of `key`, or the empty text when no line defined it.
  std::string_view get(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? std::string_view() : entries_[it->second].second;
  }

 private:
  std::vector<std::pair<std::string, std::string>>& entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Cuts a byte stream into lines at LF, dropping one CR directly before each LF and at the very end
// of the last line. Bytes are fed in chunks of any size; the limit is checked as they arrive, so an
// endless line fails after kMaxLineBytes instead of filling memory.
class LineCutter {
 public:
  // False when a line grows beyond kMaxLineBytes.
  bool feed(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t lf = bytes.find('\n');
      std::string_view piece = bytes.substr(0, lf);
      if (pending_.size() + piece.size() > kMaxLineBytes) return false;
      pending_.append(piece);
      if (lf == std::string_view::npos) break;
      endLine();
      bytes.remove_prefix(lf + 1);
    }
    return true;
  }

  // The lines cut so far plus the last one, which needs no LF. An LF at the very end of the
  // stream does not start another line.
  std::vector<std::string> finish() {
    if (!pending_.empty()) endLine();
    return std::move(lines_);
  }

 private:
  void endLine() {
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    lines_.push_back(std::move(pending_));
    pending_.clear();
  }

  std::vector<std::string> lines_;
  std::string pending_;
};

// Blank lines and comment lines carry no pair.
bool isIgnoredLine(std::string_view line) {
  std::string_view trimmed = trimUnicodeSpace(line);
  return trimmed.empty() || trimmed.front() == '#';
}

// Drops comments: the text is cut at every "#" and, after the first segment, only the segments
// from one holding a lone quote character through the next one survive, so a "#" inside a quoted
// value stays while one after it starts a comment.
std::string removeComments(std::string_view line) {
  std::vector<std::string_view> kept;
  bool quoteOpen = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t hash = line.find('#', start);
    std::string_view segment = line.substr(start, hash - start);
    if (std::count(segment.begin(), segment.end(), '"') == 1 ||
        std::count(segment.begin(), segment.end(), '\'') == 1) {
      if (quoteOpen) {
        kept.push_back(segment);
        quoteOpen = false;
      } else {
        quoteOpen = true;
      }
    }
    if (kept.empty() || quoteOpen) kept.push_back(segment);
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '#';
    joined.append(kept[i]);
  }
  return joined;
}

// The key text without surrounding ASCII blanks and without one leading "export" that a blank
// follows. Nothing else is checked: a key may be empty or hold any byte.
std::string_view parseKey(std::string_view text) {
  while (!text.empty() && isAsciiBlank(text.front())) text.remove_prefix(1);
  constexpr std::string_view kExport = "export";
  if (text.size() > kExport.size() && text.starts_with(kExport) &&
      isAsciiBlank(text[kExport.size()])) {
    text.remove_prefix(kExport.size());
    while (!text.empty() && isAsciiBlank(text.front())) text.remove_prefix(1);
  }
  while (!text.empty() && isAsciiBlank(text.back())) text.remove_suffix(1);
  return text;
}

// First escape pass: each backslash pair is taken once, left to right; "\n" and "\r" become LF
// and CR, every other pair stays as it is.
std::string expandNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      if (next == 'n') {
        out += '\n';
      } else if (next == 'r') {
        out += '\r';
      } else {
        out += '\\';
        out += next;
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// Second escape pass: a backslash before any character but "$" is dropped. "\$" stays for
// expandVariables, which turns it into a literal "$".
std::string unescapeChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '$') ++i;
    out += text[i];
  }
  return out;
}

// Replaces references to keys of earlier lines. A reference is an optional backslash, "$", an
// optional "(", an optional "{", an optional name of [A-Z0-9_], an optional "}" (braces need not
// pair). With the backslash or "(" it loses its first character and nothing is looked up; with a
// name it becomes that key's value in the map (empty when absent); otherwise it stays.
std::string expandVariables(std::string_view text, const EnvMap& envMap) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool escaped = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$';
    if (!escaped && text[i] != '$') {
      out += text[i++];
      continue;
    }
    std::size_t start = i;
    std::size_t end = escaped ? i + 2 : i + 1;
    bool parenthesised = end < text.size() && text[end] == '(';
    if (parenthesised) ++end;
    if (end < text.size() && text[end] == '{') ++end;
    std::size_t nameStart = end;
    while (end < text.size() && isNameChar(text[end])) ++end;
    std::string_view name = text.substr(nameStart, end - nameStart);
    if (end < text.size() && text[end] == '}') ++end;
    std::string_view reference = text.substr(start, end - start);
    if (escaped || parenthesised) {
      out.append(reference.substr(1));
    } else if (!name.empty()) {
      out.append(envMap.get(name));
    } else {
      out.append(reference);
    }
    i = end;
  }
  return out;
}

// Resolves one value: trimmed of Unicode white space; single quotes keep the text literally;
// double quotes allow escapes; everything not single-quoted has its references expanded.
std::string parseValue(std::string_view text, const EnvMap& envMap) {
  text = trimUnicodeSpace(text);
  if (text.size() < 2) return std::string(text);
  char first = text.front();
  bool singleQuoted = first == '\'' && text.back() == '\'';
  bool doubleQuoted = first == '"' && text.back() == '"';
  if (singleQuoted) return std::string(text.substr(1, text.size() - 2));
  if (doubleQuoted) {
    std::string unescaped = unescapeChars(expandNewlines(text.substr(1, text.size() - 2)));
    return expandVariables(unescaped, envMap);
  }
  return expandVariables(text, envMap);
}

struct ParsedLine {
  std::string key;
  std::string value;
  std::optional<std::string> error;
};

// Splits one line into key and value. The separator is ":" when a ":" comes before the first "="
// (or there is no "="), else "=".
ParsedLine parseLine(std::string_view rawLine, const EnvMap& envMap) {
  std::string line =
      rawLine.find('#') != std::string_view::npos ? removeComments(rawLine) : std::string(rawLine);
  std::size_t equals = line.find('=');
  std::size_t colon = line.find(':');
  std::size_t separator = (colon != std::string::npos && colon < equals) ? colon : equals;
  if (separator == std::string::npos) return {{}, {}, std::string(kNoSeparatorError)};
  std::string_view view(line);
  return {std::string(parseKey(view.substr(0, separator))),
          parseValue(view.substr(separator + 1), envMap), std::nullopt};
}

ParseResult parseLines(const std::vector<std::string>& lines) {
  ParseResult result;
  EnvMap envMap(result.envMap);
  for (const std::string& line : lines) {
    if (isIgnoredLine(line)) continue;
    ParsedLine parsed = parseLine(line, envMap);
    if (parsed.error) {
      result.error = std::move(parsed.error);
      return result;
    }
    envMap.set(std::move(parsed.key), std::move(parsed.value));
  }
  return result;
}

// Reads and parses one file; the file is closed before returning, whatever the outcome.
ParseResult readFile(const std::string& name) {
  LineCutter cutter;
  Status read = readFileChunks(name, [&](std::string_view chunk) -> Status {
    if (!cutter.feed(chunk)) return Error{std::string(kLineTooLongError)};
    return Ok{};
  });
  if (!read) return {{}, read.error().text};
  return parseLines(cutter.finish());
}

// The names present in the environment now: the text before the first "=" of each entry.
std::unordered_set<std::string> presentNames() {
  std::unordered_set<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    names.emplace(text.substr(0, text.find('=')));
  }
  return names;
}

std::optional<std::string> loadFile(const std::string& name) {
  ParseResult parsed = readFile(name);
  if (parsed.error) return parsed.error;
  std::unordered_set<std::string> present = presentNames();
  for (const auto& [key, value] : parsed.envMap) {
    if (present.contains(key)) continue;
    // A NUL would silently shorten the name or value; setenv itself refuses an empty name.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Load(const std::vector<std::string>& fileNames) {
  if (fileNames.empty()) return loadFile(std::string(kDefaultFileName));
  for (const std::string& name : fileNames) {
    if (auto error = loadFile(name)) return error;
  }
  return std::nullopt;
}

ParseResult Parse(std::istream& in) {
  LineCutter cutter;
  std::array<char, kReadChunkBytes> buffer;
  while (in) {
    in.read(buffer.data(), buffer.size());
    auto n = static_cast<std::size_t>(in.gcount());
    if (!cutter.feed(std::string_view(buffer.data(), n))) {
      return {{}, std::string(kLineTooLongError)};
    }
  }
  if (in.bad()) return {{}, std::string(kStreamReadError)};
  return parseLines(cutter.finish());
}

}  // namespace sablenote::dotenv
