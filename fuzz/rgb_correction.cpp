// The model's RGB correction file is read from disk: any bytes must give either the
// tables and matrix it describes or a refusal that leaves the correction as it was.
#include <cstdint>
#include <vector>

#include "scratch_file.h"
#include "service/rgb_correct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using lumikit::service::CRGBCorrect;
    if (size > (1u << 20) || !fuzzing::WriteScratch(data, size)) return 0;
    static CRGBCorrect correct;
    correct.Init();
    correct.ReadFile(fuzzing::ScratchPath().c_str());
    correct.CheckIdentity();
    return 0;
}
