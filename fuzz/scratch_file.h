// The file readers under fuzzing take a CFile, so each input is written to one scratch
// file of the process (in /dev/shm when it can, so no disk is touched) and read back
// from there. The file is removed at exit; a fuzzer killed before that leaves one small
// file behind in a temporary folder.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lumikit/file.h"

namespace fuzzing {

inline const std::string& ScratchPath() {
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(dir) + "/lumikit-fuzz-XXXXXX";
        int fd = mkstemp(tmpl.data());
        if (fd < 0) abort();
        close(fd);
        atexit([] { unlink(ScratchPath().c_str()); });
        return tmpl;
    }();
    return path;
}

// Replaces the scratch file's contents with the input; false when it could not.
inline bool WriteScratch(const uint8_t* data, size_t size) {
    CFile out(ScratchPath().c_str(), CFile::modeCreate | CFile::modeWrite);
    return out.IsOpen() && (size == 0 || out.Write(data, static_cast<uint32_t>(size)));
}

}  // namespace fuzzing
