/*
 * Takes a preset's scan from the request to a file in its folder. Start checks the preset against
 * the scanner, submits the job and gives it a delivery with a thread of its own; that thread waits
 * for the document, copies it into the folder and records the outcome, which Find reports together
 * with the job's progress. One mutex guards the list of deliveries and their outcomes, and it is
 * not held while a document is awaited or copied.
 */
#include "preset_jobs.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/staged_file.h"

namespace lumiscand {

namespace {

namespace fs = std::filesystem;

// Finished deliveries kept for the page to ask about.
constexpr size_t kKept = 10;

}  // namespace

ScanRequest PresetRequest(const DaemonPreset& preset, const ScannerInfo& info, std::string& why) {
    ScanRequest r = preset.request;
    if (r.width <= 0 || r.height <= 0) {
        // No size given: the rest of the glass from the offsets.
        if (r.width <= 0) r.width = info.maxWidth - r.xOffset;
        // On a glass 3300 high, an offset of 300 leaves 3000. An offset past the edge gives a
        // negative length, which falls below the minimum and is refused further down.
        if (r.height <= 0) r.height = info.maxHeight - r.yOffset;
    }
    // A paper exactly as wide as the glass may come out a rounding step wider.
    if (r.xOffset + r.width == info.maxWidth + 1) --r.width;
    // On a glass 3300 high, an area ending at 3301 loses one unit; one ending at 3302 is left
    // alone and refused.
    if (r.yOffset + r.height == info.maxHeight + 1) --r.height;
    if (r.width < info.minWidth || r.height < info.minHeight || r.xOffset + r.width > info.maxWidth ||
        r.yOffset + r.height > info.maxHeight) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "The preset's area (%.1f x %.1f mm from %.1f, %.1f mm) does not fit the glass "
                      "(%.1f x %.1f mm).",
                      r.width * 25.4 / 300, r.height * 25.4 / 300, r.xOffset * 25.4 / 300,
                      r.yOffset * 25.4 / 300, info.maxWidth * 25.4 / 300, info.maxHeight * 25.4 / 300);
        why = text;
        return r;
    }
    // A resolution of 0 means the preset names none: 300 is taken when offered, else the last
    // entry, the highest, so 75, 150 and 600 give 600. An empty list leaves 0, which the next
    // check refuses.
    int dpi = preset.resolution;
    if (dpi == 0)
        dpi = std::find(info.resolutions.begin(), info.resolutions.end(), 300) != info.resolutions.end()
                  ? 300
                  : (info.resolutions.empty() ? 0 : info.resolutions.back());
    if (std::find(info.resolutions.begin(), info.resolutions.end(), dpi) == info.resolutions.end()) {
        why = "The scanner does not offer the preset's " + std::to_string(dpi) + " dpi.";
        return r;
    }
    r.xResolution = r.yResolution = dpi;
    r.preview = false;
    return r;
}

std::string WriteIntoFolder(const Spool& spool, const std::string& folder,
                            const lumiscan::OutputName& pattern, const std::string& ext, std::time_t when,
                            std::string& error) {
    std::error_code ec;
    // The folder is the one allowed when the presets were read, not a link put in its place since.
    if (fs::canonical(folder, ec) != fs::path(folder) || ec) {
        error = "The preset's folder is no longer where it was.";
        return {};
    }
    // symlink_status looks at the link itself, so a link that points nowhere still counts as a
    // taken name.
    const std::string name = pattern.Next(when, ext, [&](const std::string& candidate) {
        std::error_code ignored;
        return fs::exists(fs::symlink_status(fs::path(folder) / candidate, ignored));
    });
    lumikit::platform::StagedFile staged;
    if (!staged.Create((fs::path(folder) / name).string())) {
        error = "The preset's folder takes no new file.";
        return {};
    }
    std::vector<char> buffer(1 << 16);
    // Copies up to 64 KiB at a time. A read of 0 bytes is an error, since the position would
    // otherwise never advance. Returning early skips Commit, so the file does not take its final
    // name.
    for (long at = 0, size = spool.Size(); at < size;) {
        const long got = spool.Read(at, buffer.data(), buffer.size());
        if (got <= 0 || !staged.Write(std::string_view(buffer.data(), size_t(got)))) {
            error = "Writing the scan into the preset's folder failed.";
            return {};
        }
        at += got;
    }
    if (!staged.Commit()) {
        error = "Writing the scan into the preset's folder failed.";
        return {};
    }
    return name;
}

PresetJobs::PresetJobs(std::vector<DaemonPreset> presets) : m_presets(std::move(presets)) {}

PresetJobs::~PresetJobs() {
    // Set before the jobs are dropped, so that a worker answered 503 gives up instead of asking
    // again.
    m_stop = true;
    std::vector<std::unique_ptr<Delivery>> all;
    {
        // The list is emptied under the lock but joined without it: a worker ends in Finish, which
        // needs the same mutex, and the join would wait for good. The deliveries live on in the
        // local list because the workers hold references to them.
        std::lock_guard lock(m_mutex);
        all.swap(m_deliveries);
    }
    for (auto& d : all) {
        if (d->jobs) d->jobs->Drop(d->uuid);
        if (d->worker.joinable()) d->worker.join();
    }
}

PresetJobs::Answer PresetJobs::Start(const std::string& name, std::shared_ptr<JobManager> jobs,
                                     const ScannerInfo& info, const std::string& ocrLanguages) {
    const auto preset = std::find_if(m_presets.begin(), m_presets.end(),
                                     [&](const DaemonPreset& p) { return p.name == name; });
    if (preset == m_presets.end()) return {404, "There is no such preset."};
    std::string why;
    ScanRequest request = PresetRequest(*preset, info, why);
    if (!why.empty()) return {409, why};
    if (request.format == DocumentFormat::Pdf && request.ocrLanguages.empty())
        request.ocrLanguages = ocrLanguages;
    const auto answer = jobs->Submit(request, info);
    if (answer.status != 201) return {answer.status, answer.message};
    auto d = std::make_unique<Delivery>();
    d->uuid = answer.message;
    d->jobs = std::move(jobs);
    Delivery* delivery = d.get();
    std::lock_guard lock(m_mutex);
    // The oldest finished deliveries make room.
    while (m_deliveries.size() >= kKept) {
        auto done = std::find_if(m_deliveries.begin(), m_deliveries.end(),
                                 [](const auto& x) { return x->state != "scanning"; });
        // With every delivery still scanning, the list grows past the limit rather than lose one.
        if (done == m_deliveries.end()) break;
        // The state changes only in Finish, under this mutex, and the worker does not take the
        // mutex again afterwards, so joining with the lock held cannot deadlock.
        if ((*done)->worker.joinable()) (*done)->worker.join();
        m_deliveries.erase(done);
    }
    m_deliveries.push_back(std::move(d));
    // The worker gets its own copy of the preset and the start time, from which the file is named.
    // The delivery's address stays valid while the list grows, as the list holds it by unique_ptr.
    delivery->worker = std::thread(
        [this, delivery, p = *preset, when = std::time(nullptr)] { Deliver(*delivery, p, when); });
    return {201, delivery->uuid};
}

void PresetJobs::Deliver(Delivery& d, const DaemonPreset& preset, std::time_t started) {
    for (;;) {
        auto doc = d.jobs->TakeDocument(d.uuid);
        if (doc.answer.status == 503 && !m_stop) continue;  // still scanning
        if (doc.answer.status != 200) {
            // A 503 during shutdown ends here too. The job's own error, when it has one, is
            // preferred to the answer's message.
            const auto p = d.jobs->JobProgress(d.uuid);
            Finish(d, "", p && !p->error.empty() ? p->error : doc.answer.message);
            return;
        }
        std::string error;
        const std::string file = WriteIntoFolder(*doc.spool, preset.folder, preset.pattern,
                                                 DocumentFormatExtension(doc.format), started, error);
        d.jobs->DocumentSent(d.uuid, !file.empty());
        if (!file.empty())
            std::fprintf(stderr, "lumiscand: preset %s wrote %s/%s\n", preset.name.c_str(),
                         preset.folder.c_str(), file.c_str());
        Finish(d, file, error);
        return;
    }
}

// An empty file name is what marks a failure. State, name and error change together under the
// lock, so Find cannot see "written" without the name.
void PresetJobs::Finish(Delivery& d, const std::string& file, const std::string& error) {
    std::lock_guard lock(m_mutex);
    d.file = file;
    d.error = file.empty() ? (error.empty() ? "The scan was not written." : error) : "";
    d.state = file.empty() ? "failed" : "written";
}

std::optional<PresetJobs::Status> PresetJobs::Find(const std::string& uuid) {
    std::shared_ptr<JobManager> jobs;
    Status status;
    {
        std::lock_guard lock(m_mutex);
        const auto d = std::find_if(m_deliveries.begin(), m_deliveries.end(),
                                    [&](const auto& x) { return x->uuid == uuid; });
        // Also the answer for a finished delivery that has since made room for a newer one.
        if (d == m_deliveries.end()) return std::nullopt;
        jobs = (*d)->jobs;
        status.state = (*d)->state, status.file = (*d)->file, status.error = (*d)->error;
    }
    // Asked without the mutex; the shared pointer keeps the manager alive even if the delivery is
    // removed meanwhile. With no progress to report, both counts stay 0.
    if (const auto p = jobs->JobProgress(uuid)) status.lines = p->lines, status.height = p->height;
    return status;
}

}  // namespace lumiscand
