// lumiscand's settings: a configuration file of "key = value" lines, and command-line
// options of the same names that override it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lumiscand {

struct DaemonOptions {
    std::vector<std::string> listen = {"127.0.0.1"};  // one or more addresses
    int port = 8090;
    std::string allow;               // client networks besides loopback
    std::string www;                 // the browser page's folder
    int jobTimeout = 60;             // seconds a finished page waits for its client
    std::string name;                // the name clients show; default: make and model
    std::string note;                // where the scanner stands
    std::string uuid;                // the scanner's stable id; default: from the machine id
    std::vector<std::string> names;  // host names the daemon answers to besides its own
    // Limits on every client: time to send a request's header (and to keep a connection
    // idle), its body, and to take each piece of an answer; connections open at once.
    std::chrono::milliseconds headerTimeout{10000}, bodyTimeout{10000}, sendTimeout{30000};
    int connections = 256, connectionsPerClient = 32;
    bool mdns = true;
    bool virtualScanner = false;
    // The presets the page offers: this file, else presets.ini beside the configuration
    // file read; the folders their scans may go into besides the state folder.
    std::string presets;
    std::vector<std::string> outputFolders;
    // The OCR languages of every PDF's text layer ("eng+deu"); empty: only the page's
    // jobs that ask for searchable text get one, read in English.
    std::string ocr;
    std::string configFile;  // the last --config read
};

// The presets file the options name, and whether it must exist (one named outright must;
// the default one beside the configuration need not). Empty: none.
std::string PresetsFile(const DaemonOptions& options, bool& mustExist);

// "a, b ,c" as {"a", "b", "c"}; empty entries dropped.
std::vector<std::string> SplitList(const std::string& text);

// Applies the file's settings; false with a message naming the line on an error.
bool ReadConfigFile(const std::string& path, DaemonOptions& options, std::string& error);
// Applies one setting by name ("listen", "port", ...).
bool ApplySetting(const std::string& key, const std::string& value, DaemonOptions& options,
                  std::string& error);
// Parses argv; --config FILE is read where it stands, so later options win. Returns
// false with a message (empty for --help).
bool ParseCommandLine(const std::vector<std::string>& args, DaemonOptions& options, std::string& error);

extern const char* const kUsage;

}  // namespace lumiscand
