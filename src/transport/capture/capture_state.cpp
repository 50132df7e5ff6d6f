/*
 * Gathers the settings, stored files and registry database a run would start from, and turns them
 * into one text and back. CollectCaptureState reads the disk into a CaptureState,
 * FormatCaptureState writes that out with a byte count ahead of each blob, and ParseCaptureState
 * rebuilds it. Parsing walks the text with a single position that the line reader and TakeBlob
 * both advance, so a blob is taken straight after the line that announces it.
 */
#include "transport/capture/capture_state.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/module_path.h"
#include "platform/registry.h"
#include "platform/state_dir.h"

namespace lumikit::transport::capture {

namespace {

namespace fs = std::filesystem;

constexpr const char* kMagic = "lumikit-capture-state 1";
// Settings, tables and the black reference are small; a document image someone left
// in the folder is not part of the starting point.
constexpr std::uintmax_t kLargestFile = 16u << 20;

// An empty file still counts as read: inserting no characters sets the fail bit only on `s`, which
// is not consulted, and `out` becomes empty.
bool ReadWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Parsed names stand for files in one folder, so a separator or a dot entry is refused: "a/b" and
// ".." fail, "a..b" passes.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The regular files directly in `dir` that are small enough, by name.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    if (dir.empty()) return names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        // When the size cannot be had, file_size returns the largest uintmax_t, so the entry is
        // skipped like an oversized one. A file of exactly 16777216 bytes is still taken.
        if (!it->is_regular_file(fec) || it->file_size(fec) > kLargestFile) continue;
        names.push_back(it->path().filename().string());
    }
    return names;
}

}  // namespace

CaptureState CollectCaptureState() {
    CaptureState state;
    const std::string dataDir = platform::DataDirectory();
    const std::string stateDir = platform::StateDirectory();
    state.info.emplace_back("data-folder", dataDir);
    state.info.emplace_back("state-folder", stateDir);
    // The shipped files as the run reads them, then what only the state folder has.
    for (const auto& name : FilesIn(dataDir)) {
        std::string contents;
        // The key is the bare name whatever path StateReadPath gives; the pass below relies on
        // that to recognise names already taken.
        if (ReadWhole(platform::StateReadPath(dataDir + "/" + name), contents)) state.files[name] = contents;
    }
    if (stateDir != dataDir) {
        for (const auto& name : FilesIn(stateDir)) {
            std::string contents;
            if (!state.files.count(name) && ReadWhole(stateDir + "/" + name, contents))
                state.files[name] = contents;
        }
    }
    const std::string registry = platform::Registry::DefaultPath();
    state.info.emplace_back("registry", registry);
    state.hasRegistry = ReadWhole(registry, state.registry);
    return state;
}

// Contents may hold newlines or a line reading "end", so each blob is delimited by its count,
// which leaves out the newline added after it. The map puts the files in name order.
std::string FormatCaptureState(const CaptureState& state) {
    std::string out = std::string(kMagic) + "\n";
    out += "# The settings and stored state a lumikit recording started from.\n";
    for (const auto& [key, value] : state.info) out += "info " + key + " " + value + "\n";
    for (const auto& [name, contents] : state.files) {
        out += "file " + name + " " + std::to_string(contents.size()) + "\n";
        out += contents;
        out += "\n";
    }
    if (state.hasRegistry) {
        out += "registry " + std::to_string(state.registry.size()) + "\n";
        out += state.registry;
        out += "\n";
    }
    out += "end\n";
    return out;
}

namespace {

// Reads the SIZE bytes and the newline behind a "file"/"registry" line.
bool TakeBlob(const std::string& text, size_t& pos, const std::string& sizeText, std::string& blob,
              std::string& error) {
    size_t size = 0;
    try {
        size_t used = 0;
        size = std::stoull(sizeText, &used);
        // stoull stops at the first non-digit and accepts a leading blank or sign, so "12x" (2 of
        // 3 characters used) and "-1" are caught here. An empty size makes stoull itself throw,
        // before sizeText[0] is looked at.
        if (used != sizeText.size() || sizeText[0] < '0' || sizeText[0] > '9')
            throw std::invalid_argument("size");
    } catch (...) {
        error = "bad size \"" + sizeText + "\"";
        return false;
    }
    // The blob's newline needs one byte more: with 10 bytes left, a size of 9 can pass and 10
    // cannot.
    if (size > text.size() - pos || text.size() - pos - size < 1 || text[pos + size] != '\n') {
        error = "a file of " + sizeText + " bytes runs past the end";
        return false;
    }
    blob = text.substr(pos, size);
    pos += size + 1;
    return true;
}

bool ParseLine(const std::string& text, size_t& pos, const std::string& line, CaptureState& state,
               std::string& error) {
    std::istringstream fields(line);
    std::string word;
    fields >> word;
    if (word.empty() || word[0] == '#') return true;
    if (word == "info") {
        std::string key, value;
        fields >> key;
        std::getline(fields >> std::ws, value);
        state.info.emplace_back(key, value);
        return true;
    }
    std::string name, size;
    if (word == "registry") {
        fields >> size;
        state.hasRegistry = true;
        return TakeBlob(text, pos, size, state.registry, error);
    }
    if (word == "file" && (fields >> name >> size)) {
        if (!IsPlainName(name)) {
            error = "\"" + name + "\" is not a plain file name";
            return false;
        }
        return TakeBlob(text, pos, size, state.files[name], error);
    }
    error = "unknown line \"" + line + "\"";
    return false;
}

}  // namespace

// On false, `state` may already hold entries from before the bad line, so use it only after true.
bool ParseCaptureState(const std::string& text, CaptureState& state, std::string& error) {
    state = CaptureState{};
    size_t pos = 0;
    auto nextLine = [&](std::string& line) {
        if (pos >= text.size()) return false;
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        line = text.substr(pos, eol - pos);
        pos = eol + 1;
        return true;
    };
    std::string line;
    if (!nextLine(line) || line != kMagic) {
        error = "not a lumikit capture state file";
        return false;
    }
    while (nextLine(line)) {
        if (line == "end") return true;
        if (!ParseLine(text, pos, line, state, error)) return false;
    }
    error = "the file ends before its \"end\" line";
    return false;
}

}  // namespace lumikit::transport::capture
