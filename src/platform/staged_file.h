// A file written under a temporary name beside the file it is meant to become, and moved
// into place only once it is complete: a failed or interrupted write never leaves a
// half-written file under the caller's name, and an older file of that name survives it.
#pragma once

#include <cstdint>
#include <string>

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

    // Sets aside `bytes` of storage for the temporary file and gives it that length, so
    // that a full disk shows before anything is written and parts never written read
    // as zero bytes. False when the storage is not there (a file system that cannot
    // reserve ahead only gets the length).
    bool Reserve(uint64_t bytes);

    // Moves the temporary file (synced first) into place under the target's name, or
    // under `name` in the same sense. False when the move fails; the temporary file is
    // then removed.
    bool Commit();
    bool CommitAs(const std::string& name);

    // Removes the temporary file.
    void Discard();

private:
    std::string m_target;
    std::string m_temp;
};

}  // namespace lumikit::platform
