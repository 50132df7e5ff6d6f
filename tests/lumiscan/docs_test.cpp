// The manual page and the bash completion against the tool's own option table (its
// --help) and the library's name tables (-A): every option, command and exit code is
// documented and completed, and each option's values complete to what the tool takes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::ReadFile;

// Both sides of each comparison are read at run time: the tool's own output on one, the two
// documents on the other. An option added to the tool therefore fails these tests until both
// documents have it.
class ToolDocs : public test::ToolRun {
protected:
    std::string Help(const std::string& command) const { return Tool(command + " --help").out; }

    // The options a --help lists ("-o,--output-file TEXT" gives -o and --output-file).
    static std::set<std::string> Options(const std::string& help) {
        // A set, so that an option listed by several commands is checked once.
        std::set<std::string> options;
        std::istringstream lines(help);
        // Group 2 is the option itself. Group 1 takes the line start, blank, comma or exclamation
        // mark before it, so a dash inside a name such as --output-file does not begin another
        // option.
        static const std::regex option("(^|[ ,!])(--?[A-Za-z][A-Za-z0-9-]*)");
        for (std::string line; std::getline(lines, line);) {
            // Option lines are indented by exactly two blanks; a description wrapped onto a
            // deeper-indented line is passed over.
            if (line.rfind("  -", 0) != 0) continue;
            // Cut at the first blank after the indentation, so that dashes in the description are
            // not taken for options: "  -o,--output-file TEXT" is cut at position 18 and leaves "
            // -o,--output-file".
            const std::string names = line.substr(0, line.find_first_of(" ", 2));
            for (std::sregex_iterator m(names.begin(), names.end(), option), end; m != end; ++m)
                options.insert((*m)[2]);
        }
        return options;
    }

    // The lines of a --help section ("Subcommands:"), first word of each.
    static std::vector<std::string> Section(const std::string& help, const std::string& title) {
        // The lines are returned whole, indentation included; the callers cut out the command, or
        // split the exit code from its text. An unknown title gives an empty list.
        std::vector<std::string> words;
        const size_t at = help.find(title + ":\n");
        if (at == std::string::npos) return words;
        std::istringstream lines(help.substr(at + title.size() + 2));
        // A section ends at its first empty line, or with the help text.
        for (std::string line; std::getline(lines, line) && !line.empty();) words.push_back(line);
        return words;
    }

    // What the completion offers after `words` (the last one being completed).
    std::vector<std::string> Complete(const std::string& words) const {
        // Plays the part of bash: it fills COMP_WORDS, points COMP_CWORD at the last word and
        // calls the completion function. `words` is pasted in as shell source, so "lumiscan
        // --filter ''" makes three words, the empty one at index 2 being completed.
        const std::string script =
            "source '" LUMIKIT_SOURCE_DIR "/tools/lumiscan/lumiscan.bash'; COMP_WORDS=(" + words +
            "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _lumiscan; printf '%s\\n' \"${COMPREPLY[@]}\"";
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete on disk before bash reads it.
        std::ofstream(Path("complete.sh")) << script << "\n";
        std::vector<std::string> offered;
        std::istringstream lines(test::RunCommand("bash '" + Path("complete.sh") + "'").out);
        // With an empty COMPREPLY printf still writes one newline; dropping empty lines turns that
        // into an empty list.
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) offered.push_back(line);
        return offered;
    }

    // The names -A lists for an option, blanks escaped as the completion gives them.
    std::vector<std::string> Names(const std::string& option) const {
        // An entry is two blanks, the option, a blank, the names joined by '|', then " [". The + 3
        // below skips the three blanks, so the names of --filter begin 11 characters after `at`.
        const std::string all = Tool("-A").out;
        const size_t at = all.find("  " + option + " ");
        std::string list = all.substr(at + option.size() + 3);
        list = list.substr(0, list.find(" ["));
        std::vector<std::string> names;
        std::istringstream parts(list);
        for (std::string name; std::getline(parts, name, '|');)
            names.push_back(std::regex_replace(name, std::regex(" "), "\\ "));
        return names;
    }
};

// The page source writes a hyphen as \-, so --filter is looked up as \-\-filter. The backslash has
// no special meaning in the replacement text of std::regex_replace.
std::string Roff(const std::string& option) { return std::regex_replace(option, std::regex("-"), "\\-"); }

TEST_F(ToolDocs, EveryOptionCommandAndExitCodeIsInTheManualAndTheCompletion) {
    const std::string man = ReadFile(LUMIKIT_SOURCE_DIR "/tools/lumiscan/lumiscan.1");
    const std::string completion = ReadFile(LUMIKIT_SOURCE_DIR "/tools/lumiscan/lumiscan.bash");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(completion.empty());
    const std::string help = Help("");
    // Commands are looked for in this section alone, since a mention in the running text would not
    // show that the synopsis has them.
    const std::string synopsis =
        man.substr(man.find(".SH SYNOPSIS"), man.find(".SH DESCRIPTION") - man.find(".SH SYNOPSIS"));

    std::set<std::string> options = Options(help);
    for (const std::string& line : Section(help, "Subcommands")) {
        // The name runs from behind the two blanks of indentation to the next blank: in "  doctor
        // ..." that blank is at 8, which gives 6 characters.
        const std::string command = line.substr(2, line.find(' ', 2) - 2);
        SCOPED_TRACE(command);
        // The name must stand between blanks or font marks, so that a short command such as get is
        // not found inside a longer word.
        EXPECT_TRUE(std::regex_search(synopsis, std::regex("(fB|\\s)" + command + "(\\\\fR|\\s)")))
            << "SYNOPSIS";
        EXPECT_TRUE(std::regex_search(completion, std::regex("[\\s\"]" + command + "[\\s\"]")))
            << "completion";
        for (const std::string& o : Options(Help(command))) options.insert(o);
    }
    // These two sit one level below the commands looped over above, so their help is asked for by
    // name.
    for (const char* nested : {"registry set", "registry delete"})
        for (const std::string& o : Options(Help(nested))) options.insert(o);
    // Guards the parsing: if the help layout changed and Options() found next to nothing, the loop
    // below would pass without checking much.
    ASSERT_GT(options.size(), 40u);
    for (const std::string& option : options) {
        SCOPED_TRACE(option);
        EXPECT_NE(man.find(Roff(option)), std::string::npos) << "manual page";
        // The characters required on both sides keep an option from being satisfied by a longer
        // one that begins with it.
        EXPECT_TRUE(std::regex_search(completion, std::regex("[\\s(|]" + option + "[\\s)|\"]")))
            << "completion";
    }
    for (const std::string& line : Section(help, "Exit codes")) {
        // Splits the line into the code and the rest, dropping the blanks between them. The manual
        // must hold the same code and wording, joined by a tab.
        std::istringstream fields(line);
        std::string code, text;
        fields >> code;
        std::getline(fields >> std::ws, text);
        EXPECT_NE(man.find(code + "\t" + text), std::string::npos) << line;
    }
    // The search starts at the ENVIRONMENT heading, so a mention earlier in the page does not
    // count. LUMIKIT_VIRTUAL_ stands for every variable with that prefix.
    for (const char* variable :
         {"XDG_RUNTIME_DIR", "LUMIKIT_VIRTUAL_", "LUMIKIT_DATA_DIR", "LUMIKIT_STATE_DIR", "TMPDIR"})
        EXPECT_NE(man.substr(man.find(".SH ENVIRONMENT")).find(variable), std::string::npos) << variable;
}

TEST_F(ToolDocs, CompletionOffersWhatEachOptionTakes) {
    struct Case {
        std::string words;
        std::vector<std::string> offered;
    };
    std::vector<std::string> commands;
    for (const std::string& line : Section(Help(""), "Subcommands"))
        commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    // Where -A lists the names, the expected values come from the tool, so a new name needs no
    // change here. An empty list means that nothing may be offered, as for options that take a
    // number.
    const Case cases[] = {
        {"lumiscan --filter ''", Names("--filter")},
        {"lumiscan --halftone-pattern ''", Names("--halftone-pattern")},
        {"lumiscan --channel ''", Names("--channel")},
        {"lumiscan --filter Ed", {"Edge\\ Enhance"}},
        {"lumiscan --mode ''", {"Color", "Gray", "Lineart", "Halftone"}},
        {"lumiscan --resolution ''", {}},
        {"lumiscan --threshold ''", {}},
        {"lumiscan -x ''", {}},
        {"lumiscan ''", commands},
        {"lumiscan registry ''", {"list", "get", "set", "delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        std::vector<std::string> got = Complete(c.words), want = c.offered;
        // Order does not matter, but both lists stay vectors, so a value offered twice still
        // fails.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

}  // namespace
}  // namespace lumiscan
