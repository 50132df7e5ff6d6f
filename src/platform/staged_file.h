// The one atomic file writer: a file written under a unique temporary name beside the
// file it is meant to become, and moved into place only once it is complete. A failed or
// interrupted write never leaves a half-written file under the caller's name, an older
// file of that name survives it, and nothing is ever written in place.
//
// Committing syncs the file, gives it the permission bits of the file it replaces (a
// new file gets the usual ones, 0666 less the umask), renames it over the target and
// syncs the folder, so that after a crash the name holds either the old or the new
// file, complete. Settings files, calibration results, gamma curves and scan output
// all take this path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumikit::platform {

class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();  // discards the temporary file unless it was moved into place
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Creates an empty temporary file in the target's folder. False (nothing created)
    // when the target is empty, names something other than a regular file (a folder, a
    // device), or its folder is missing or takes no new file. A symbolic link is
    // followed, so the file it points at is the one replaced.
    bool Create(const std::string& target);

    const std::string& TempPath() const { return m_temp; }
    const std::string& Target() const { return m_target; }

    // Appends bytes to the temporary file (for writers that have their text in memory;
    // others open TempPath() themselves). False when not all of them were written.
    bool Write(std::string_view bytes);

    // Sets aside `bytes` of storage for the temporary file and gives it that length, so
    // that a full disk shows before anything is written and parts never written read
    // as zero bytes. False when the storage is not there (a file system that cannot
    // reserve ahead only gets the length).
    bool Reserve(uint64_t bytes);

    // Moves the temporary file into place under the target's name, or under `name` in
    // the same folder, as described above. False when any step fails; the temporary
    // file is then removed and the old file is untouched.
    bool Commit();
    bool CommitAs(const std::string& name);

    // Removes the temporary file.
    void Discard();

private:
    std::string m_target;
    std::string m_temp;
    int m_fd = -1;
};

// Replaces the file at `path` with `content` through a StagedFile.
bool ReplaceFileAtomically(const std::string& path, std::string_view content);

}  // namespace lumikit::platform
