// The page's preset buttons: a preset's scan runs as a job of the scanner like any
// other (one at a time, cancelled the same way), and when its page is done the daemon
// itself takes the document and writes it into the preset's folder, under a new name
// from the preset's pattern, whole or not at all (written beside, then renamed). The
// page follows the job here and is told the file's name, never its path.
#pragma once

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_presets.h"
#include "job_manager.h"

namespace lumiscand {

class PresetJobs {
public:
    explicit PresetJobs(std::vector<DaemonPreset> presets);
    ~PresetJobs();  // ends the deliveries under way: their jobs are dropped
    PresetJobs(const PresetJobs&) = delete;
    PresetJobs& operator=(const PresetJobs&) = delete;

    const std::vector<DaemonPreset>& Presets() const { return m_presets; }

    struct Answer {
        int status = 201;     // 201 started, 404 no such preset, 409 the scanner cannot, 503 busy
        std::string message;  // the job's id on 201, else what went wrong
    };
    // Starts the preset `name` as a job of `jobs` (kept alive while the delivery runs).
    // `ocrLanguages`: the daemon's languages for every PDF, for a preset that names none.
    Answer Start(const std::string& name, std::shared_ptr<JobManager> jobs, const ScannerInfo& info,
                 const std::string& ocrLanguages = "");

    struct Status {
        std::string state;  // "scanning", "written" or "failed"
        long lines = 0, height = 0;
        std::string file, error;  // the file's name once written; why it was not
    };
    // What became of a preset job; nullopt for an id this did not start.
    std::optional<Status> Find(const std::string& uuid);

private:
    struct Delivery {
        std::string uuid;
        std::string state = "scanning";
        std::string file, error;
        std::shared_ptr<JobManager> jobs;
        std::thread worker;
    };
    void Deliver(Delivery& d, const DaemonPreset& preset, std::time_t started);
    void Finish(Delivery& d, const std::string& file, const std::string& error);

    std::vector<DaemonPreset> m_presets;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Delivery>> m_deliveries;  // oldest first
    std::atomic<bool> m_stop{false};
};

// The request for a preset on this scanner: its area (the whole glass when it names
// none) and resolution checked against what the scanner offers; empty `why` when fine.
ScanRequest PresetRequest(const DaemonPreset& preset, const ScannerInfo& info, std::string& why);

// Copies `spool` into a new file of `folder` (which must still be `folder` after links
// are followed) named from `pattern`; the file's name, or empty with `error`.
std::string WriteIntoFolder(const Spool& spool, const std::string& folder,
                            const lumiscan::OutputName& pattern, const std::string& ext, std::time_t when,
                            std::string& error);

}  // namespace lumiscand
