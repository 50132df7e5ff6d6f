// One scanner as the daemon serves it: its eSCL root, the name and id it is announced
// by, its backend and its jobs (one at a time), and what is known of its condition.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "job_manager.h"
#include "scan_backend.h"

namespace lumiscand {

struct ServiceIdentity {
    std::string device;  // the scanner's name in the interface; empty: none yet
    std::string slug;    // its short name in paths: "pictaro1"; empty for the first
    std::string root;    // the eSCL root: "/eSCL", "/eSCL/pictaro1"
    std::string title;   // the name people see
    ScannerInfo fixed;   // uuid, and make and model when the configuration names one
};

class ScannerService {
public:
    // A null backend is a service without a scanner: it says none is connected.
    ScannerService(ServiceIdentity identity, std::shared_ptr<ScanBackend> backend, JobLimits limits);
    ~ScannerService();  // ends a running job before the backend goes
    ScannerService(const ScannerService&) = delete;
    ScannerService& operator=(const ScannerService&) = delete;

    const ServiceIdentity& Identity() const { return m_identity; }
    bool Bound() const { return m_real; }
    JobManager& Jobs() { return *m_jobs; }

    // Reads the scanner's description (again, if it failed before); what kept it from that.
    ScanError Refresh();
    // What is known of the scanner now, looked at again now and then while it is in trouble.
    ScanError Condition();
    ScannerInfo Scanner();
    bool HaveScanner();
    // The scanner is listed again, or no longer.
    void Changed(bool present);
    bool Present();
    // Wakes the answers waiting for a page; nothing new starts.
    void Quit() { m_jobs->Quit(); }

private:
    void Outcome(const ScanError& error);  // how the last scan went

    ServiceIdentity m_identity;
    bool m_real;
    std::shared_ptr<ScanBackend> m_backend;
    std::mutex m_mutex;
    bool m_haveScanner = false, m_present = true;
    ScanError m_condition;
    std::chrono::steady_clock::time_point m_probed;
    ScannerInfo m_scanner;
    std::unique_ptr<JobManager> m_jobs;
};

}  // namespace lumiscand
