// Scan jobs: one at a time, each on its own worker thread, from the posted settings
// to the document handed to the client. A job a client abandons is ended after a
// time-out so the scanner is free again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "escl_xml.h"
#include "scan_backend.h"
#include "spool.h"

namespace lumiscand {

struct JobLimits {
    // A job whose document nobody fetches for this long is ended.
    std::chrono::milliseconds abandonAfter{60000};
    // How long a NextDocument waits for a page still being scanned before answering 503.
    std::chrono::milliseconds documentWait{15000};
    // Finished jobs kept for the status report.
    size_t history = 10;
};

class JobManager {
public:
    // onOutcome hears how each scan went (no error: it worked), from the job's worker.
    JobManager(ScanBackend& backend, JobLimits limits, std::function<void(const ScanError&)> onOutcome = {});
    ~JobManager();  // cancels a running job and waits for its worker
    // Ends a running job and wakes every caller waiting for one; nothing new starts.
    void Quit();
    JobManager(const JobManager&) = delete;
    JobManager& operator=(const JobManager&) = delete;

    struct Answer {
        int status = 200;
        std::string message;  // for the client, in words
    };
    // 201 with the new job's id in `message`, or 503 when a job is under way.
    Answer Submit(const ScanRequest& request, const ScannerInfo& info);

    struct Document {
        Answer answer;  // 200 with the spool, 404 no (more) pages, 503 not ready, 500 failed
        std::shared_ptr<const Spool> spool;
        DocumentFormat format = DocumentFormat::Png;
    };
    Document TakeDocument(const std::string& uuid);
    // The client has the whole document (or the transfer broke off).
    void DocumentSent(const std::string& uuid, bool complete);

    // 200 cancelled (after the scanner has stopped), 404 unknown or already over.
    Answer Cancel(const std::string& uuid);
    // Ends the job at once without waiting for the scanner: its client has gone.
    void Drop(const std::string& uuid);

    std::optional<ImageSize> ImageInfo(const std::string& uuid);

    struct Progress {
        const char* state = "Pending";
        long lines = 0, height = 0;
        bool ready = false;
        std::string error;
        const char* problem = "";  // ScanProblemName of a failure, else empty
    };
    std::optional<Progress> JobProgress(const std::string& uuid);

    // True while a job holds the scanner.
    bool Busy();
    std::vector<JobSummary> Summaries();

private:
    enum class State { Pending, Processing, Completed, Canceled, Aborted };
    struct Job {
        std::string uuid;
        ScanRequest request;
        ScannerInfo info;
        State state = State::Pending;
        const char* reason = "";
        std::string error;
        ScanProblem problem = ScanProblem::None;
        bool failed = false, errorReported = false;  // the scan failed; told once
        std::chrono::steady_clock::time_point created, lastTouch;
        ImageSize size;
        long lines = 0;
        bool scanDone = false, workerDone = false, taken = false;
        std::shared_ptr<Spool> spool;
        std::atomic<bool> stop{false};
    };
    class Observer;

    static const char* StateName(State state);
    static bool Over(const Job& job) {
        return job.state == State::Completed || job.state == State::Canceled || job.state == State::Aborted;
    }
    std::shared_ptr<Job> Find(const std::string& uuid);   // with m_mutex held
    void End(Job& job, State state, const char* reason);  // with m_mutex held
    void Work(std::shared_ptr<Job> job);
    void Conclude(Job& job, const ScanError& error);  // with m_mutex held
    void Watch();
    void Remember(std::shared_ptr<Job> job);  // with m_mutex held
    bool Holding() const;                     // with m_mutex held

    ScanBackend& m_backend;
    JobLimits m_limits;
    std::function<void(const ScanError&)> m_onOutcome;
    std::mutex m_submitMutex;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::shared_ptr<Job> m_active;
    std::deque<std::shared_ptr<Job>> m_jobs;  // newest first, the active one included
    std::thread m_worker;
    std::thread m_watcher;
    bool m_quit = false;
};

// A random (version 4) UUID: job ids must not be guessable by other clients.
std::string RandomUuid();
// A name-based (version 5 layout) UUID: the same seed gives the same id on every start.
std::string NameUuid(const std::string& seed);

}  // namespace lumiscand
