// Outputs that cannot be written, as the system reports it (through the system-call
// seam: the tests run as root, where chmod stops nothing): every case ends with the
// output's exit code and its cause, no crash and no temporary file left; and a replaced
// file keeps its permissions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Exists;
using test::Result;

class ToolOutput : public test::ToolRun {
protected:
    int Temporaries(const std::string& folder) const {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            n += e.path().filename().string().find(".tmp-") != std::string::npos;
        return n;
    }
};

TEST_F(ToolOutput, OutputThatCannotBeWrittenEndsWithItsCause) {
    std::filesystem::create_directories(Path("out"));
    const std::string out = Path("out") + "/";
    struct Case {
        const char* name;
        std::string file, env;
        const char* says;
    };
    const Case cases[] = {
        {"folder refuses new files", "scan.png", "LUMIKIT_FAULT_SYSCALL=open@" + out + ":1+:EACCES",
         "Permission denied"},
        {"disk full at the first write of a TIFF", "scan.tiff",
         "LUMIKIT_FAULT_SYSCALL=write@" + out + ":1+:ENOSPC", "No space left on device"},
        {"disk full at the first write of a PDF", "scan.pdf",
         "LUMIKIT_FAULT_SYSCALL=write@" + out + ":1+:ENOSPC", "No space left on device"},
        {"disk full half-way through a PNM", "scan.pnm", "LUMIKIT_FAULT_SYSCALL=write@" + out + ":2+:ENOSPC",
         "No space left on device"},
        {"no temporary folder for a PDF", "scan.pdf", "TMPDIR=" + Path("gone"), "no temporary file in"},
        {"the move into place fails", "scan.png", "LUMIKIT_FAULT_SYSCALL=rename@" + out + ":1+:EIO",
         "cannot move the finished image into place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Tool("--resolution 300 -x 50 -y 50 -o out/" + c.file, c.env);
        EXPECT_EQ(r.status, 10) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Next:"), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(Path("out/" + c.file)));
        EXPECT_EQ(Temporaries(Path("out")), 0);
    }
}

TEST_F(ToolOutput, ReplacedFileKeepsItsPermissions) {
    const std::string file = Path("private.png");
    ASSERT_EQ(Tool("--resolution 50 -x 10 -y 10 -o private.png").status, 0);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(Tool("--resolution 50 -x 12 -y 12 -o private.png").status, 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace lumiscan
