/*
 * Turns the text of a token file into an immutable set of names and digests, finds the name that
 * belongs to a presented token, and appends new tokens to such a file. Parsing is the one gate:
 * reading a file goes through it, and adding a token runs it over the existing content first, so a
 * malformed file is never extended. Lookup and adding both hash the token's hex text, not the
 * bytes it was drawn from, so a digest written by one is found by the other.
 */
#include "secret/tokens.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>

#include "common/file.h"
#include "common/replace_file.h"
#include "secret/hex.h"
#include "secret/random.h"

namespace sablenote::secret {
namespace {

constexpr std::size_t kDigestDigits = 2 * kSha256Bytes;

// The first lines of a token file that addToken makes.
constexpr std::string_view kNewFileHeader =
    "# API tokens of the creators, one per line: name:<SHA-256 of the token, 64 hex digits>.\n"
    "# Made by `sablenote add-token NAME --file FILE`; the tokens themselves are not kept.\n";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Dropping "\r" lets files with CRLF line ends parse. The result is a view into `line`, so it
// lives only as long as the text behind it.
std::string_view trimLine(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r";
  const auto first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
}

std::string hexOf(const Sha256& digest) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

bool isValidTokenName(std::string_view name) {
  if (name.empty() || name.size() > kMaxCreatorName || name.front() == '#') return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Through the unsigned byte, UTF-8 names pass: where char is signed, a byte such as 0xC3 would
    // be negative and count as below 0x20.
    if (byte < 0x20 || byte == 0x7f || c == ':') return false;
  }
  return true;
}

// Empty content gives an empty set, not a failure. Repeated names are kept as separate entries, so
// one creator may hold several tokens.
Result<std::shared_ptr<const TokenSet>> TokenSet::parse(std::string_view content,
                                                        std::string_view fileName) {
  std::vector<Entry> entries;
  std::size_t number = 0;
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view line = trimLine(content.substr(0, end));
    // A last line without "\n" needs its own case: npos + 1 wraps to 0, which would remove nothing
    // and loop forever.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    // Counted before blank lines and comments are skipped, so the number in an error matches the
    // one an editor shows.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    // With "a:b:<digits>" the split falls at the last colon, and the name "a:b" is then refused
    // for its own colon.
    const auto colon = line.rfind(':');
    const std::string_view digits =
        colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    bool valid = colon != std::string_view::npos && isValidTokenName(line.substr(0, colon)) &&
                 digits.size() == kDigestDigits;
    for (char c : digits) valid = valid && isHexDigit(c);
    if (!valid) {
      return Error{std::string(fileName) + " line " + std::to_string(number) +
                   ": expected name:<SHA-256 of the token in 64 hex digits>"};
    }
    Entry entry{.name = std::string(line.substr(0, colon)), .digest = {}};
    const std::string bytes = hexDecode(digits);
    // std::copy checks no bounds: the digest has room only because the digits were checked above
    // to be exactly kDigestDigits, two per byte.
    std::copy(bytes.begin(), bytes.end(), entry.digest.begin());
    entries.push_back(std::move(entry));
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const TokenSet>(new TokenSet(std::move(entries)));
}

Result<std::shared_ptr<const TokenSet>> TokenSet::read(const std::string& fileName) {
  Result<std::string> content = readWholeFile(fileName);
  if (!content) return content.error();
  return parse(*content, fileName);
}

std::optional<std::string> TokenSet::nameOf(std::string_view token) const {
  const Sha256 digest = sha256(token);
  const Entry* found = nullptr;
  for (const Entry& entry : entries_) {
    // No early exit: every line costs the same whether it matches or not.
    if (CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0 && !found) {
      // Of two lines with the same digest the first wins. In the condition `!found` must stay
      // behind the comparison: tested first, it would skip comparing the lines after a match.
      found = &entry;
    }
  }
  if (!found) return std::nullopt;
  return found->name;
}

Result<std::string> addToken(const std::string& fileName, std::string_view name) {
  // The name goes into the line unescaped, so a line break in it would start a second line.
  if (!isValidTokenName(name)) {
    return Error{
        "invalid name: 1 to 256 bytes, without control characters or \":\", not "
        "starting with \"#\" or a blank, not ending with a blank"};
  }
  const std::filesystem::path path(fileName);
  const std::string directory =
      path.has_parent_path() ? path.parent_path().string() : std::string(".");
  // Locked before the file is read: two runs starting from the same content would each write it
  // back with only their own line added, and the later one would drop the other's.
  LockedDirectory dir(directory);
  if (Status locked = dir.lock(); !locked) return locked.error();

  Result<std::optional<std::string>> existing = readIfPresent(fileName);
  if (!existing) return existing.error();
  // Only a missing file gets the header; one that exists but is empty stays without it.
  std::string content = existing->value_or(std::string(kNewFileHeader));
  if (auto parsed = TokenSet::parse(content, fileName); !parsed) return parsed.error();

  std::array<std::uint8_t, kTokenBytes> bytes;
  if (Status drawn = secureRandom(bytes); !drawn) return drawn.error();
  std::string token =
      hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  // Without this, a file whose last line lacks its "\n" would get the new name glued onto that
  // line's digits.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content.append(name).append(":").append(hexOf(sha256(token))).append("\n");
  // A new file goes to the directory's owner when root makes it: the service's, in its state
  // directory. Otherwise it belongs to whoever runs this.
  std::optional<Owner> owner = existing->has_value() ? ownerOf(fileName) : std::nullopt;
  if (!existing->has_value() && ::geteuid() == 0) owner = ownerOf(directory);
  if (Status written = replaceFile(dir, fileName, content, owner); !written) {
    return written.error();
  }
  // Reached only once the line is written, so no token is handed out that the file does not know.
  return token;
}

}  // namespace sablenote::secret
