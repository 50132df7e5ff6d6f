/*
 * Keeps one scanner's description and last known condition under one mutex, while its jobs run on
 * the same backend. Refresh reads the description and keeps it from the first success on. The
 * condition is set by reads of the scanner, by the outcome of jobs and by the scanner coming or
 * going, and each of these restarts the clock that spaces out new reads.
 */
#include "scanner_service.h"

namespace lumiscand {
namespace {

// After a failed read at 0 s, Condition repeats the stored answer at 2 s and reads again at 3 s,
// unless a job is running.
constexpr auto kProbeEvery = std::chrono::seconds(3);

ScanError NoScanner() { return {ScanProblem::Absent, "No scanner is connected."}; }

// The stand-in of a service that has no scanner yet.
class AbsentBackend : public ScanBackend {
public:
    ScanError ReadScannerInfo(ScannerInfo&) override { return NoScanner(); }
    ScanError Scan(const ScanRequest&, const ScannerInfo&, int, ScanObserver&) override {
        return NoScanner();
    }
};

}  // namespace

// m_real is declared before m_backend, so it tests the pointer before the move empties it.
ScannerService::ScannerService(ServiceIdentity identity, std::shared_ptr<ScanBackend> backend,
                               JobLimits limits)
    : m_identity(std::move(identity)),
      m_real(backend != nullptr),
      m_backend(backend ? std::move(backend) : std::make_shared<AbsentBackend>()) {
    m_jobs =
        std::make_unique<JobManager>(*m_backend, limits, [this](const ScanError& error) { Outcome(error); });
}

ScannerService::~ScannerService() {
    m_jobs->Quit();
    m_jobs.reset();
}

ScannerInfo ScannerService::Scanner() {
    std::lock_guard lock(m_mutex);
    return m_scanner;
}

bool ScannerService::HaveScanner() {
    std::lock_guard lock(m_mutex);
    return m_haveScanner;
}

bool ScannerService::Present() {
    std::lock_guard lock(m_mutex);
    return m_present;
}

ScanError ScannerService::Refresh() {
    std::lock_guard lock(m_mutex);
    // A kept description counts as success even if the scanner has gone since; Condition reports
    // that.
    if (m_haveScanner) return {};
    ScannerInfo info = m_identity.fixed;
    m_probed = std::chrono::steady_clock::now();
    m_condition = m_backend->ReadScannerInfo(info);
    if (m_condition) return m_condition;
    if (!m_identity.fixed.makeAndModel.empty()) info.makeAndModel = m_identity.fixed.makeAndModel;
    info.uuid = m_identity.fixed.uuid;
    m_scanner = info;
    m_haveScanner = true;
    return {};
}

void ScannerService::Changed(bool present) {
    std::lock_guard lock(m_mutex);
    m_present = present;
    m_probed = std::chrono::steady_clock::now();
    // The description read before stays good for the scanner plugged back.
    if (!present)
        m_condition = NoScanner();
    else if (m_condition.problem == ScanProblem::Absent)
        m_condition = {};
}

void ScannerService::Outcome(const ScanError& error) {
    // These two leave the scanner's condition as it was, while an empty error clears it.
    if (error.problem == ScanProblem::Failed || error.problem == ScanProblem::Stopped) return;
    std::lock_guard lock(m_mutex);
    m_condition = error;
    m_probed = std::chrono::steady_clock::now();
}

ScanError ScannerService::Condition() {
    {
        std::lock_guard lock(m_mutex);
        // A scanner that was missing or held elsewhere is looked at again now and then
        // while the page asks, so the page sees it come back.
        if (!m_condition || std::chrono::steady_clock::now() - m_probed < kProbeEvery || m_jobs->Busy())
            return m_condition;
        // The read fills a copy, so the kept description stays as it was and only the condition
        // changes.
        if (m_haveScanner) {
            ScannerInfo info = m_scanner;
            m_probed = std::chrono::steady_clock::now();
            m_condition = m_backend->ReadScannerInfo(info);
            return m_condition;
        }
    }
    // Refresh locks the same non-recursive mutex, so the block above must end first.
    return Refresh();
}

}  // namespace lumiscand
