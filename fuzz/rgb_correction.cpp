// The model's RGB correction file is read from disk: any bytes must give either the
// tables and matrix it describes or a refusal that leaves the correction as it was, and
// whatever it accepts must correct a line of every colour without a fault.
//
// One correction serves every input: its output curve (8,192 powers) is made once, as
// the scan service makes it once per scan, not per file read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "scratch_file.h"
#include "service/rgb_correct.h"

namespace {

using lumikit::service::CRGBCorrect;

struct State {
    CRGBCorrect correct;
    CDib dib;
    std::vector<unsigned char> line;
    State() {
        correct.Init();
        if (!dib.NewPixelBmp(24, 1, 256, 300, 300)) std::abort();
        correct.SetDib(&dib);
        line.resize(size_t(dib.GetLineByte()));
    }
};

// Tables and matrix as they stand, to tell a refusal that changed something.
std::vector<int32_t> Snapshot(const CRGBCorrect& c) {
    std::vector<int32_t> s(c.Matrix(), c.Matrix() + 9);
    for (int ch = 0; ch < 3; ++ch) s.insert(s.end(), c.InTable(ch), c.InTable(ch) + 256);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static State state;
    if (size > (1u << 20) || !fuzzing::WriteScratch(data, size)) return 0;
    CRGBCorrect& correct = state.correct;
    const std::vector<int32_t> before = Snapshot(correct);
    if (!correct.ReadFile(fuzzing::ScratchPath().c_str())) {
        if (Snapshot(correct) != before) std::abort();
        return 0;
    }
    // Every sample value in every channel, through the tables just read.
    for (size_t i = 0; i < state.line.size(); ++i) state.line[i] = static_cast<unsigned char>(i / 3 + i % 3);
    correct.Convert(state.line.data(), 1);
    return 0;
}
