/*
 * Looks up and edits INI settings by scanning the text line by line, with no parsed model kept
 * between calls. LineReader splits and classifies the lines, giving names as views and values as
 * offsets into the text, and Find, Lines and Set work from those. The path-based functions load
 * the whole file and search or edit it through IniText; a write then hands the complete new text
 * to ReplaceFileAtomically.
 */
#include "platform/ini_file.h"

#include "platform/staged_file.h"
#include "platform/state_dir.h"
#include "platform/syscalls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumikit::platform {

namespace {

// Settings files are small; anything this large is not one, and reading it whole
// would only cost memory.
constexpr off_t kMaxIniBytes = 64 * 1024 * 1024;

// Newline is left out because LineReader has already split the text on it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII only, so the locale has no influence and the bytes of UTF-8 names must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

enum class LineKind { Other, Section, Key };

// One line of the text: where it starts, where its content ends (before CR/LF) and
// where the next line starts; for sections and keys the (trimmed) name, for keys the
// offset of the value's first character.
struct Line {
    size_t begin = 0;
    size_t contentEnd = 0;
    size_t next = 0;
    LineKind kind = LineKind::Other;
    // A view into the reader's text, so it is invalid once that text is modified.
    std::string_view name;
    // Meaningful for keys only; equals contentEnd when nothing but blanks follows the '='.
    size_t valueBegin = 0;
};

// Walks the lines of an INI text. The UTF-8 byte order mark some editors write is
// skipped so that the first section still matches.
class LineReader {
public:
    explicit LineReader(std::string_view text) : m_text(text) {
        if (m_text.substr(0, 3) == "\xEF\xBB\xBF") m_pos = 3;
    }

    bool Next(Line& line) {
        if (m_pos >= m_text.size()) return false;
        // Classify returns early for blank lines, comments and junk, so the previous line's kind
        // and name must be wiped first.
        line = Line{};
        line.begin = m_pos;
        size_t nl = m_text.find('\n', m_pos);
        line.next = nl == std::string_view::npos ? m_text.size() : nl + 1;
        line.contentEnd = nl == std::string_view::npos ? m_text.size() : nl;
        // The length check keeps an empty first line from indexing before the start of the text.
        if (line.contentEnd > line.begin && m_text[line.contentEnd - 1] == '\r') --line.contentEnd;
        m_pos = line.next;
        Classify(line);
        return true;
    }

private:
    // For "dpi = 300\r\n" at offset 0, contentEnd is 9, the name is "dpi" and valueBegin is 6, so
    // the value spans offsets 6 to 9. Comment signs count only at the start of a line: "a=1 ; x"
    // has the value "1 ; x".
    void Classify(Line& line) const {
        std::string_view content = m_text.substr(line.begin, line.contentEnd - line.begin);
        std::string_view body = Trim(content);
        if (body.empty() || body.front() == ';' || body.front() == '#') return;
        if (body.front() == '[') {
            size_t close = body.find(']');
            // Text after the ']' is ignored. Without a ']' the line falls through and may still be
            // a key: "[a=1" gives the key "[a".
            if (close != std::string_view::npos) {
                line.kind = LineKind::Section;
                line.name = Trim(body.substr(1, close - 1));
                return;
            }
        }
        size_t eq = content.find('=');
        if (eq == std::string_view::npos) return;
        line.kind = LineKind::Key;
        line.name = Trim(content.substr(0, eq));
        size_t v = eq + 1;
        while (v < content.size() && IsBlank(content[v])) ++v;
        line.valueBegin = line.begin + v;
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

// Runs after Trim, so blanks inside the quotes survive. The size check keeps a lone quote from
// serving as both ends.
std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

bool HasLineBreakOrNul(std::string_view s) {
    // The explicit length 3 is needed because the set itself contains a NUL, at which a plain
    // literal would end.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool ValidSectionName(std::string_view s) {
    return !s.empty() && Trim(s) == s && !HasLineBreakOrNul(s) && s.find(']') == std::string_view::npos;
}

// A name that broke these rules could be read back as a comment, a section or a shorter key, and
// Find would miss it.
bool ValidKeyName(std::string_view s) {
    return !s.empty() && Trim(s) == s && !HasLineBreakOrNul(s) && s.find('=') == std::string_view::npos &&
           s.front() != '[' && s.front() != ';' && s.front() != '#';
}

}  // namespace

std::optional<std::string> IniText::Find(std::string_view section, std::string_view key) const {
    LineReader reader(m_text);
    Line line;
    bool inSection = false;
    while (reader.Next(line)) {
        // Every section line re-evaluates the match, so a section that appears twice is searched
        // in both places, and the first matching key in file order wins.
        if (line.kind == LineKind::Section) {
            inSection = EqualNoCase(line.name, section);
        } else if (inSection && line.kind == LineKind::Key && EqualNoCase(line.name, key)) {
            std::string_view value(m_text.data() + line.valueBegin, line.contentEnd - line.valueBegin);
            return std::string(Unquote(Trim(value)));
        }
    }
    return std::nullopt;
}

std::vector<IniLine> IniText::Lines() const {
    std::vector<IniLine> lines;
    LineReader reader(m_text);
    Line line;
    // The number advances for skipped lines too, so it matches what a text editor shows.
    for (int number = 1; reader.Next(line); ++number) {
        IniLine out;
        out.number = number;
        out.name = std::string(line.name);
        if (line.kind == LineKind::Section) {
            out.kind = IniLine::Kind::Section;
        } else if (line.kind == LineKind::Key) {
            out.kind = IniLine::Kind::Key;
            std::string_view value(m_text.data() + line.valueBegin, line.contentEnd - line.valueBegin);
            out.value = std::string(Unquote(Trim(value)));
        } else {
            const std::string_view body =
                Trim(std::string_view(m_text).substr(line.begin, line.contentEnd - line.begin));
            // LineReader reports blanks and comments as Other as well, so they are told apart from
            // junk here.
            if (body.empty() || body.front() == ';' || body.front() == '#') continue;
            out.name = std::string(body);
        }
        lines.push_back(std::move(out));
    }
    return lines;
}

bool IniText::Set(std::string_view section, std::string_view key, std::string_view value) {
    if (!ValidSectionName(section) || !ValidKeyName(key) || HasLineBreakOrNul(value)) return false;

    // One CRLF anywhere makes the added lines end in CRLF; otherwise they end in LF.
    const std::string eol = m_text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    LineReader reader(m_text);
    Line line;
    bool inSection = false;
    int sectionsSeen = 0;
    // New keys go after the last non-blank line of the first matching section, so the
    // blank lines that separate it from the next section stay where they are.
    size_t insertAt = std::string::npos;
    bool insertNeedsBreak = false;  // that line is the last one and has no newline
    while (reader.Next(line)) {
        if (line.kind == LineKind::Section) {
            inSection = EqualNoCase(line.name, section);
            if (inSection) ++sectionsSeen;
        }
        if (!inSection) continue;
        if (line.kind == LineKind::Key && EqualNoCase(line.name, key)) {
            // Replaces everything from the first value character to the line end, including old
            // quotes and trailing blanks, but keeps the spacing around '='. Returning at once
            // matters, because the edit invalidates the reader's view and offsets.
            m_text.replace(line.valueBegin, line.contentEnd - line.valueBegin, value);
            return true;
        }
        bool blank = Trim(std::string_view(m_text).substr(line.begin, line.contentEnd - line.begin)).empty();
        // The section line itself passes through here, so even an empty section yields an
        // insertion point. In "[a]\nx=1\n\n[b]\n" a new key for a goes in at offset 8, before the
        // blank line. Later sections of the same name are still searched for the key but do not
        // move this point.
        if (sectionsSeen == 1 && !blank) {
            insertAt = line.next;
            insertNeedsBreak = m_text[line.next - 1] != '\n';
        }
    }

    std::string keyLine = std::string(key) + "=" + std::string(value) + eol;
    if (insertAt != std::string::npos) {
        m_text.insert(insertAt, insertNeedsBreak ? eol + keyLine : keyLine);
        return true;
    }
    // First ends an unfinished last line, then adds a blank separator: "[a]\nx=1" becomes
    // "[a]\nx=1\n\n[b]\ny=2\n". An empty text gets neither.
    std::string append;
    if (!m_text.empty() && m_text.back() != '\n') append += eol;
    if (!m_text.empty()) append += eol;
    append += "[" + std::string(section) + "]" + eol + keyLine;
    m_text += append;
    return true;
}

// "12abc" gives 12, while a leading blank or plus sign gives 0.
int32_t ParseProfileInt(std::string_view value) {
    size_t i = 0;
    bool negative = false;
    if (i < value.size() && value[i] == '-') {
        negative = true;
        ++i;
    }
    int64_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        n = n * 10 + (value[i] - '0');
        // The limit is one above INT32_MAX so that "-2147483648" stays exact; "3000000000" stops
        // here at 2147483648 and is cut to 2147483647 below. Clamping at each digit also keeps n
        // from overflowing on long input.
        if (n > int64_t{INT32_MAX} + 1) n = int64_t{INT32_MAX} + 1;  // clamp, keep going
    }
    if (negative) n = -n;
    if (n > INT32_MAX) n = INT32_MAX;
    if (n < INT32_MIN) n = INT32_MIN;
    return static_cast<int32_t>(n);
}

bool ReadIniFile(const char* path, std::string& text) {
    text.clear();
    if (!path || !*path) return false;
    // A shipped file that has been written to is read from its copy in the state folder.
    const std::string source = StateReadPath(path);
    // Non-blocking so that a FIFO given as a settings file cannot hang the caller.
    int fd = sys::Open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // Checked on the open descriptor, so the type and size belong to the very file that is read.
    bool ok = sys::Fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxIniBytes;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = sys::Read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);  // the file may have shrunk meanwhile
    }
    sys::Close(fd);
    // A failed read leaves no partial text behind.
    if (!ok) text.clear();
    return ok;
}

int32_t IniGetInt(const char* path, std::string_view section, std::string_view key, int32_t def) {
    std::string text;
    if (!ReadIniFile(path, text)) return def;
    std::optional<std::string> value = IniText(std::move(text)).Find(section, key);
    // Only an empty value falls back to def; one without leading digits, such as "abc", gives 0.
    if (!value || value->empty()) return def;
    return ParseProfileInt(*value);
}

uint32_t IniGetString(const char* path, std::string_view section, std::string_view key, const char* def,
                      char* buffer, uint32_t size) {
    // A zero size must stop here, since size - 1 below would wrap around.
    if (!buffer || size == 0) return 0;
    std::string text;
    std::optional<std::string> value;
    if (ReadIniFile(path, text)) value = IniText(std::move(text)).Find(section, key);
    // A key that is present but empty yields "" rather than def, unlike in IniGetInt.
    std::string_view result = value ? std::string_view(*value) : std::string_view(def ? def : "");
    size_t n = std::min<size_t>(result.size(), size - 1);
    std::memcpy(buffer, result.data(), n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
}

bool IniWriteString(const char* shippedPath, std::string_view section, std::string_view key,
                    std::string_view value) {
    if (!shippedPath || !*shippedPath) return false;
    // Writes go to the state folder; the first one copies the shipped file there.
    const std::string target = StateWritePath(shippedPath);
    if (target.empty()) return false;
    const char* path = target.c_str();
    std::string text;
    if (!ReadIniFile(path, text)) {
        // Only a missing file starts from empty; an unreadable one is not overwritten.
        struct stat st {};
        // Stat is called afresh because errno may be stale after ReadIniFile, which also fails for
        // oversized or non-regular files.
        if (sys::Stat(path, &st) == 0 || errno != ENOENT) return false;
    }
    IniText ini(std::move(text));
    if (!ini.Set(section, key, value)) return false;
    return ReplaceFileAtomically(path, ini.Text());
}

}  // namespace lumikit::platform
