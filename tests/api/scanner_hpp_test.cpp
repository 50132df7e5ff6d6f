// The C++ layer of the scanner interface on virtual scanners: two Devices scanning in
// two threads give the images each gives alone; every failure is a lumikit::Error with
// the status and the message; options written from numbers and bools read back; a
// progress function that throws ends the scan with its own exception.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lumikit/scanner.hpp"

namespace {

namespace fs = std::filesystem;

// Used by the child process and by the threads alike, so their images can be compared byte for
// byte. It passes text, a whole number and a fraction to set.
void SmallGreyArea(lumikit::Device& dev) {
    dev.set("mode", "Gray");
    dev.set("resolution", 150);
    dev.set("x", 60);
    dev.set("y", 40.5);
}

// Reads a started scan in blocks of two lines, the way an application's loop does.
std::vector<std::byte> ReadInBlocks(lumikit::Device& dev, std::barrier<>* started) {
    const lumikit::Parameters p = dev.parameters();
    dev.start();
    // Waits after its own start, so neither thread reads before both scanners are scanning.
    if (started) started->arrive_and_wait();
    std::vector<std::byte> image, block(2 * std::size_t(p.bytes_per_line));
    // A return of 0 lines is the normal end; a failure leaves the loop as an exception. At about
    // 239 lines the last block holds one line, so only the delivered part is copied.
    while (const std::size_t lines = dev.read(block))
        image.insert(image.end(), block.begin(), block.begin() + std::ptrdiff_t(lines * p.bytes_per_line));
    EXPECT_EQ(image.size(), std::size_t(p.height) * std::size_t(p.bytes_per_line));
    return image;
}

// A scanner's image in a fresh process with state folders of its own.
std::vector<std::byte> ScanAloneInChild(const std::string& name, const fs::path& dir) {
    const fs::path out = dir / "image";
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 0;
        try {
            fs::create_directories(dir / "state");
            setenv("LUMIKIT_STATE_DIR", (dir / "state").c_str(), 1);
            lumikit::Context ctx;
            // The device and then the context are destroyed at the end of the try block, before
            // _exit, which runs no destructors.
            lumikit::Device dev = ctx.open(name);
            SmallGreyArea(dev);
            // Reads the whole image in one call, while the threads read in blocks, so the
            // comparison also shows that both ways give the same bytes.
            const std::vector<std::byte> image = dev.scan();
            // The stream is a temporary, closed at the end of this statement, so its data is
            // written out before _exit.
            std::ofstream(out, std::ios::binary)
                .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        } catch (const lumikit::Error&) {
            code = 3;
        }
        _exit(code);
    }
    // With -1 a waitpid that fails is not mistaken for a child that exited with 0.
    int status = -1;
    waitpid(pid, &status, 0);
    // An EXPECT, since a fatal ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " alone: status " << status;
    std::ifstream file(out, std::ios::binary);
    std::vector<std::byte> bytes;
    for (char c; file.get(c);) bytes.push_back(std::byte(c));
    return bytes;
}

TEST(ScannerCpp, TwoDevicesScanInTwoThreadsAsEachDoesAlone) {
    setenv("LUMIKIT_VIRTUAL_SCANNERS", "2", 1);
    const char* tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const fs::path dir = fs::path(tmp) / ("lk-cpp-two-" + std::to_string(getpid()));
    const std::string names[2] = {"virtual:pictaro0", "virtual:pictaro1"};
    const std::vector<std::byte> alone[2] = {ScanAloneInChild(names[0], dir / "alone0"),
                                             ScanAloneInChild(names[1], dir / "alone1")};
    ASSERT_FALSE(alone[0].empty());
    ASSERT_NE(alone[0], alone[1]) << "two machines of different seeds scanned alike";

    fs::create_directories(dir / "together");
    setenv("LUMIKIT_STATE_DIR", (dir / "together").c_str(), 1);
    lumikit::Context ctx;
    // Declared after the context, so the devices are destroyed before it.
    std::vector<lumikit::Device> devs;
    for (const std::string& name : names) devs.push_back(ctx.open(name));
    std::vector<std::byte> together[2];
    // One text for each thread. An exception that left a thread function would terminate the
    // program, so it is caught there and judged after the join.
    std::string failures[2];
    std::barrier started(2);
    auto work = [&](int i) {
        try {
            SmallGreyArea(devs[i]);
            together[i] = ReadInBlocks(devs[i], &started);
        } catch (const lumikit::Error& e) {
            failures[i] = e.what();
            // Takes this thread out of the barrier. If it failed before the meeting, the other
            // thread would otherwise wait there for good.
            started.arrive_and_drop();
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(failures[i], "") << names[i];
        EXPECT_TRUE(together[i] == alone[i]) << names[i] << " differs from its scan alone";
    }
    fs::remove_all(dir);
}

// Each failing call: the status it must carry and a piece of its message.
TEST(ScannerCpp, EveryFailureIsAnErrorWithItsStatusAndMessage) {
    setenv("LUMIKIT_VIRTUAL_SCANNERS", "1", 1);
    lumikit::Context ctx;
    ASSERT_EQ(ctx.devices().size(), 1u);
    EXPECT_TRUE(ctx.devices()[0].is_virtual);
    lumikit::Device dev = ctx.open();
    EXPECT_EQ(dev.name(), ctx.devices()[0].name);  // the one found
    std::vector<std::byte> room(64);
    struct Case {
        const char* what;
        std::function<void()> call;
        lk_status status;
        const char* message;  // a piece of what()
    };
    // The rows lean on the state above: the device stays open, which makes the second row busy,
    // and no scan is started, which makes the last row's read fail.
    const Case cases[] = {
        {"a missing scanner", [&] { ctx.open("virtual:pictaro7"); }, LK_E_NO_DEVICE, "virtual:pictaro7"},
        {"a scanner held", [&] { ctx.open(ctx.devices()[0].name); }, LK_E_BUSY, "(pid "},
        {"an unknown folder key", [&] { ctx.set("colour", "x"); }, LK_E_INVALID, "colour"},
        {"a value outside the list", [&] { dev.set("mode", "Sepia"); }, LK_E_INVALID, "Sepia"},
        {"a number out of range", [&] { dev.set("brightness", 101); }, LK_E_INVALID, "brightness"},
        {"an unknown option", [&] { dev.option("colour"); }, LK_E_INVALID, "colour"},
        {"a read before the start", [&] { dev.read(room); }, LK_E_INVALID, "start"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Reached only when the call returns without throwing; the loop then goes on with the
            // next case.
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const lumikit::Error& e) {
            EXPECT_EQ(e.status(), c.status) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(ScannerCpp, OptionsTakeNumbersAndBoolsAndTheScanEndsOnCancelOrAThrowingProgress) {
    setenv("LUMIKIT_VIRTUAL_SCANNERS", "1", 1);
    lumikit::Context ctx;
    lumikit::Device dev = ctx.open("virtual:pictaro0");
    SmallGreyArea(dev);
    dev.set("invert", true);
    dev.set("l", 10.25);
    dev.set("contrast", -20);
    EXPECT_EQ(dev.option("invert").value, "yes");
    // Compared as a number, so the option is free in how it writes its digits. 10.25 has an exact
    // binary form, so equality is a fair test.
    EXPECT_EQ(std::stod(dev.option("l").value), 10.25);
    EXPECT_EQ(dev.option("contrast").value, "-20");
    EXPECT_EQ(dev.option("resolution").value, "150");
    dev.set("invert", false);

    // A moved device is the same scanner.
    lumikit::Device moved = std::move(dev);
    const lumikit::Parameters p = moved.parameters();
    EXPECT_EQ(p.bytes_per_line, p.width);

    moved.start();
    std::vector<std::byte> block(4 * std::size_t(p.bytes_per_line));
    // Lines must arrive first, so that the cancel below meets a scan that is under way.
    ASSERT_GT(moved.read(block), 0u);
    moved.cancel();
    try {
        moved.read(block);
        ADD_FAILURE() << "a read after cancel delivered lines";
    } catch (const lumikit::Error& e) {
        EXPECT_EQ(e.status(), LK_E_CANCELLED);
        EXPECT_STRNE(e.what(), "");
    }

    // Unrelated to lumikit::Error, so the check passes only if this very exception comes out of
    // scan and is not turned into an error of the library.
    struct Stop {};
    std::vector<std::string> phases;
    EXPECT_THROW(moved.scan([&](std::string_view phase, double) {
        phases.emplace_back(phase);
        // Thrown at the first report of the scan phase, so the last phase in the list is "scan"
        // only if the set-up was passed.
        if (phase == "scan") throw Stop{};
    }),
                 Stop);
    EXPECT_EQ(phases.back(), "scan");
    // The next scan is whole.
    EXPECT_EQ(moved.scan().size(), std::size_t(p.height) * std::size_t(p.bytes_per_line));
}

}  // namespace
