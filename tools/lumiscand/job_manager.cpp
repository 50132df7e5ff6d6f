/*
 * Runs scan jobs one at a time, each on its own worker thread. A job goes from Submit through
 * Work, which scans into a spool, to TakeDocument, which hands the page out once, and ends with
 * DocumentSent, unless a cancel, an error, a shutdown or the watcher thread ends it earlier. Job
 * state is changed under m_mutex, and m_changed wakes the calls that wait for a page, a size or
 * the worker. m_submitMutex is separate and taken first, because joining a worker must not happen
 * while m_mutex is held.
 */
#include "job_manager.h"

#include <cstdio>
#include <random>

namespace lumiscand {

using Clock = std::chrono::steady_clock;

const char* ScanProblemName(ScanProblem problem) {
    switch (problem) {
        case ScanProblem::None: return "";
        case ScanProblem::Settings: return "settings";
        case ScanProblem::Absent: return "absent";
        case ScanProblem::BusyElsewhere: return "busy-elsewhere";
        case ScanProblem::Mechanics: return "mechanics";
        case ScanProblem::Failed: return "failed";
        case ScanProblem::Stopped: return "stopped";
    }
    return "failed";
}

// The same seed gives the same UUID. Fixed bits overwrite part of the hashes: the digit 5 marks
// the version, and the fourth group keeps 14 bits of b under the variant bits, so top bits 0xF123
// become 0x3123 and then 0xb123.
std::string NameUuid(const std::string& seed) {
    // Two FNV-1a hashes with different offsets give the 128 bits.
    auto fnv = [&](uint64_t h) {
        for (unsigned char c : seed) h = (h ^ c) * 1099511628211ULL;
        return h;
    };
    const uint64_t a = fnv(14695981039346656037ULL), b = fnv(0x6c62272e07bb0142ULL);
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-5%03x-%04x-%012llx", unsigned(a >> 32),
                  unsigned(a >> 16) & 0xFFFF, unsigned(a) & 0xFFF, unsigned((b >> 48) & 0x3FFF) | 0x8000,
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return text;
}

std::string RandomUuid() {
    // random_device draws from the kernel's random source on Linux.
    static std::mutex mutex;
    // One device serves all threads, and concurrent draws from it are not guaranteed to work,
    // hence the lock around the loop.
    static std::random_device device;
    unsigned char b[16];
    {
        std::lock_guard lock(mutex);
        for (int i = 0; i < 16; i += 4) {
            const unsigned v = device();
            for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
        }
    }
    // Version 4 and the variant bits replace six random bits: 0xFF becomes 0x4F here and 0xBF in
    // b[8].
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

// Carries the backend's reports into the job. Both callbacks take m_mutex, so the scan must run
// without it. End calls the backend's Cancel with m_mutex held, so Cancel must not wait for a
// callback to return.
class JobManager::Observer : public ScanObserver {
public:
    Observer(JobManager& manager, Job& job) : m_manager(manager), m_job(job) {}
    void Started(const ImageSize& size) override {
        std::lock_guard lock(m_manager.m_mutex);
        m_job.size = size;
        // ImageInfo waits for this size. Progress wakes nobody, since no call waits on the line
        // count.
        m_manager.m_changed.notify_all();
    }
    bool Progress(long lines) override {
        std::lock_guard lock(m_manager.m_mutex);
        m_job.lines = lines;
        return !m_job.stop;
    }

private:
    JobManager& m_manager;
    Job& m_job;
};

JobManager::JobManager(ScanBackend& backend, JobLimits limits,
                       std::function<void(const ScanError&)> onOutcome)
    : m_backend(backend), m_limits(limits), m_onOutcome(std::move(onOutcome)) {
    // Started in the body, once the members Watch uses are initialised.
    m_watcher = std::thread([this] { Watch(); });
}

void JobManager::Quit() {
    std::lock_guard lock(m_mutex);
    m_quit = true;
    if (m_active && !Over(*m_active)) End(*m_active, State::Canceled, "JobCanceledBySystem");
    m_changed.notify_all();
}

JobManager::~JobManager() {
    // Quitting first cancels a scan under way; otherwise the join below would last until the page
    // was finished.
    Quit();
    std::lock_guard one(m_submitMutex);
    if (m_worker.joinable()) m_worker.join();
    m_watcher.join();
}

const char* JobManager::StateName(State state) {
    switch (state) {
        case State::Pending: return "Pending";
        case State::Processing: return "Processing";
        case State::Completed: return "Completed";
        case State::Canceled: return "Canceled";
        case State::Aborted: return "Aborted";
    }
    return "Pending";
}

// The caller holds m_mutex. The returned reference keeps the job alive while a caller waits, even
// if Remember drops it from the list meanwhile.
std::shared_ptr<JobManager::Job> JobManager::Find(const std::string& uuid) {
    for (auto& job : m_jobs)
        if (job->uuid == uuid) return job;
    return nullptr;
}

// The caller holds m_mutex and has checked that the job is not over yet, so the first ending wins
// and its reason stays.
void JobManager::End(Job& job, State state, const char* reason) {
    job.state = state;
    job.reason = reason;
    job.stop = true;
    // A scan under way stops now, not at its next line: the scanner may be calibrating.
    if (&job == m_active.get() && !job.workerDone) m_backend.Cancel();
    // The page is of no more use once the job is over; the worker drops its own
    // reference when it finishes.
    if (!job.taken) job.spool.reset();
    m_changed.notify_all();
}

// The scanner is free once the worker is done and the job is over or its page is on
// its way to the client: sending it needs only the spool.
bool JobManager::Holding() const {
    // A scanned page that nobody has fetched still holds the scanner, until it is taken, cancelled
    // or abandoned.
    return m_active && !(m_active->workerDone && (Over(*m_active) || m_active->taken));
}

bool JobManager::Busy() {
    std::lock_guard lock(m_mutex);
    return Holding();
}

// On success the answer's text is the new job's UUID; otherwise it is a message for the client.
JobManager::Answer JobManager::Submit(const ScanRequest& request, const ScannerInfo& info) {
    std::lock_guard one(m_submitMutex);  // one caller at a time collects the old worker
    std::unique_lock lock(m_mutex);
    if (m_quit) return {503, "The scanner service is stopping."};
    if (Holding()) return {503, "The scanner is busy with another job."};
    if (m_worker.joinable()) {
        // The previous worker has finished its work; collect the thread.
        lock.unlock();
        // The worker sets workerDone before it calls m_onOutcome, so this join can wait for that
        // callback. With m_mutex released, the callback may ask Busy(), but it must not call
        // Submit, which would join its own thread.
        m_worker.join();
        lock.lock();
        if (Holding()) return {503, "The scanner is busy with another job."};
    }
    auto job = std::make_shared<Job>();
    job->uuid = RandomUuid();
    job->request = request;
    job->info = info;
    job->created = job->lastTouch = Clock::now();
    m_active = job;
    Remember(job);
    // The thread holds its own reference to the job, and its first lock waits until Submit has
    // returned.
    m_worker = std::thread([this, job] { Work(job); });
    return {201, job->uuid};
}

void JobManager::Remember(std::shared_ptr<Job> job) {
    // Newest first. The limit is history plus one, so with a history of 0 the job just added still
    // stays.
    m_jobs.push_front(std::move(job));
    while (m_jobs.size() > m_limits.history + 1) m_jobs.pop_back();
}

void JobManager::Work(std::shared_ptr<Job> job) {
    std::string spoolError;
    std::shared_ptr<Spool> spool(Spool::Create(spoolError).release());
    ScanError error;
    // Without a spool the job still runs on to the end of Work, so that workerDone is set and the
    // failure is recorded like a failed scan.
    if (!spool) error = {ScanProblem::Failed, "No room for the scanned page: " + spoolError};
    {
        std::lock_guard lock(m_mutex);
        // A job ended before its worker got here keeps its final state, and the stop flag skips
        // the scan below.
        if (!Over(*job)) job->state = State::Processing;
        job->spool = spool;
    }
    bool scanned = false;
    if (spool && !job->stop) {
        Observer observer(*this, *job);
        error = m_backend.Scan(job->request, job->info, spool->Fd(), observer);
        scanned = true;
    }
    {
        std::lock_guard lock(m_mutex);
        // Set before Conclude, so that End does not cancel a backend whose scan has already
        // returned.
        job->workerDone = true;
        if (!Over(*job)) Conclude(*job, error);
        m_changed.notify_all();
    }
    // A scan the client stopped says nothing about the scanner.
    if (m_onOutcome && scanned && error.problem != ScanProblem::Stopped) m_onOutcome(error);
}

// Success leaves the state at Processing: Completed comes only when DocumentSent reports the whole
// page delivered.
void JobManager::Conclude(Job& job, const ScanError& error) {
    if (!error) {
        job.scanDone = true;
        job.lastTouch = Clock::now();  // the client's time to fetch starts now
        return;
    }
    job.error = error.message;
    job.problem = error.problem;
    job.failed = true;
    std::fprintf(stderr, "lumiscand: job %s failed (%s): %s\n", job.uuid.c_str(),
                 ScanProblemName(error.problem), error.message.c_str());
    End(job, State::Aborted, "ErrorsDetected");
}

void JobManager::Watch() {
    std::unique_lock lock(m_mutex);
    // A quarter of the limit, kept between 20 ms and 1 s: a limit of 2 s is checked every 500 ms,
    // one of 40 ms every 20 ms. A job can therefore outlive its limit by about one tick.
    const auto tick = std::max(std::chrono::milliseconds(20),
                               std::min(std::chrono::milliseconds(1000), m_limits.abandonAfter / 4));
    while (!m_quit) {
        m_changed.wait_for(lock, tick);
        auto job = m_active;
        // A page still being scanned is waited for; the clock runs once it is ready (or
        // from the last time the client asked), and never while it is being sent.
        if (!job || Over(*job) || !job->scanDone || job->taken) continue;
        if (Clock::now() - job->lastTouch < m_limits.abandonAfter) continue;
        job->error = "The job was abandoned: nobody fetched its document in time.";
        std::fprintf(stderr, "lumiscand: job %s abandoned by its client; ended\n", job->uuid.c_str());
        End(*job, State::Aborted, "AbortedBySystem");
    }
}

// Waits up to documentWait for the page. After a successful take the caller must report through
// DocumentSent, because the watcher passes over taken jobs and would not end this one.
JobManager::Document JobManager::TakeDocument(const std::string& uuid) {
    std::unique_lock lock(m_mutex);
    auto job = Find(uuid);
    Document doc;
    if (!job) {
        doc.answer = {404, "There is no such job."};
        return doc;
    }
    job->lastTouch = Clock::now();
    m_changed.wait_for(lock, m_limits.documentWait, [&] { return job->scanDone || Over(*job) || m_quit; });
    // Touched again because the wait may have used up much of the time allowed before abandonment.
    job->lastTouch = Clock::now();
    // Tested before Over, since a failed job is over too: the first request gets 500 with the
    // message, later ones 404.
    if (job->failed && !job->errorReported) {
        job->errorReported = true;
        doc.answer = {500, job->error};
    } else if (Over(*job) || job->taken) {
        doc.answer = {404, "The job has no more pages."};
    } else if (!job->scanDone) {
        doc.answer = {503, "The page is still being scanned."};
    } else {
        job->taken = true;
        doc.spool = job->spool;
        doc.format = job->request.format;
    }
    return doc;
}

void JobManager::DocumentSent(const std::string& uuid, bool complete) {
    std::lock_guard lock(m_mutex);
    auto job = Find(uuid);
    if (!job || Over(*job)) return;
    if (complete) {
        End(*job, State::Completed, "JobCompletedSuccessfully");
    } else {
        job->error = "The document transfer broke off.";
        End(*job, State::Aborted, "ErrorsDetected");
    }
    // End leaves the spool of a taken job alone, so it is released here.
    job->spool.reset();
}

// The job is ended at once; only the wait for the worker is bounded, so after 60 seconds the
// answer is still 200 while Submit goes on refusing new jobs.
JobManager::Answer JobManager::Cancel(const std::string& uuid) {
    std::unique_lock lock(m_mutex);
    auto job = Find(uuid);
    if (!job || Over(*job)) return {404, "There is no such job running."};
    End(*job, State::Canceled, "JobCanceledByUser");
    // Answer once the scanner has stopped, so the client's next job finds it free.
    m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return job->workerDone; });
    return {200, "The job is cancelled."};
}

// Ends the job as Cancel does, but does not wait for the worker to finish.
void JobManager::Drop(const std::string& uuid) {
    std::lock_guard lock(m_mutex);
    auto job = Find(uuid);
    if (!job || Over(*job)) return;
    job->error = "The client that posted the job has gone.";
    std::fprintf(stderr, "lumiscand: job %s ended: its client has gone\n", job->uuid.c_str());
    End(*job, State::Canceled, "JobCanceledBySystem");
}

// Returns nullopt only for an unknown job. If the wait runs out or the scan fails early, the size
// may still have no width, so callers must check it.
std::optional<ImageSize> JobManager::ImageInfo(const std::string& uuid) {
    std::unique_lock lock(m_mutex);
    auto job = Find(uuid);
    if (!job) return std::nullopt;
    job->lastTouch = Clock::now();
    m_changed.wait_for(lock, m_limits.documentWait,
                       [&] { return job->size.width > 0 || job->workerDone || m_quit; });
    return job->size;
}

std::optional<JobManager::Progress> JobManager::JobProgress(const std::string& uuid) {
    std::lock_guard lock(m_mutex);
    auto job = Find(uuid);
    if (!job) return std::nullopt;
    Progress p;
    p.state = StateName(job->state);
    p.lines = job->lines;
    p.height = job->size.height;
    // The same condition under which TakeDocument hands out the page. Asking for progress does not
    // touch lastTouch, so polling alone does not keep a job from being abandoned.
    p.ready = job->scanDone && !Over(*job) && !job->taken;
    p.error = job->error;
    p.problem = ScanProblemName(job->problem);
    return p;
}

std::vector<JobSummary> JobManager::Summaries() {
    std::lock_guard lock(m_mutex);
    std::vector<JobSummary> list;
    const auto now = Clock::now();
    for (const auto& job : m_jobs) {
        JobSummary s;
        s.uuid = job->uuid;
        s.ageSeconds = long(std::chrono::duration_cast<std::chrono::seconds>(now - job->created).count());
        s.imagesCompleted = job->state == State::Completed ? 1 : 0;
        // A cancelled or aborted job counts 0 both here and as completed.
        s.imagesToTransfer = Over(*job) ? 0 : 1;
        s.state = StateName(job->state);
        s.reason = job->reason;
        list.push_back(std::move(s));
    }
    return list;
}

}  // namespace lumiscand
