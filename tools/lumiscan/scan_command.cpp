#include "scan_command.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "auto_area.h"
#include "batch_pattern.h"
#include "interface_commands.h"
#include "interrupt.h"
#include "lumikit/machine_time.h"
#include "machine_time.h"
#include "pdf_options.h"
#include "preview_pass.h"
#include "scan_output.h"
#include "scan_page.h"
#include "scanner_session.h"
#include "split_scan.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

// Asks for the next page; false when the user ends the batch (end of input).
bool PromptForPage(int number) {
    // Ctrl+C at the prompt ends the wait (the read is interrupted), not just the next page.
    // Reads become interruptible before the prompt shows, and a signal that came while it
    // was printed is seen before the read: either way the read would wait for ever.
    InterruptibleReads reads;
    std::fprintf(stderr,
                 "Place document no. %d on the scanner.\nPress <RETURN> to continue.\n"
                 "Press Ctrl + D to terminate.\n",
                 number);
    if (PendingSignal() != 0) return false;
    std::string line;
    return static_cast<bool>(std::getline(std::cin, line)) && PendingSignal() == 0;
}

// The batch plan: one file per page from a pattern, or all pages in one file.
struct Batch {
    bool onePerPage = false;
    std::optional<BatchPattern> pattern;
    // A count below 0 means until the user ends the prompt. The step changes page numbers only,
    // not how many pages are scanned.
    int first = 1, count = 1, step = 1;

    std::string FirstName(const std::string& output) const {
        return onePerPage ? pattern->Name(first) : output;
    }
};

// The scanning tool's own names when no pattern is given: out1.pnm, out2.tif, ...
std::string DefaultPattern(ImageFormat format) {
    const std::string ext = format == ImageFormat::Pnm    ? "pnm"
                            : format == ImageFormat::Tiff ? "tif"
                                                          : ImageFormatExtension(format, 24);
    return "out%d." + ext;
}

std::string BatchPatternText(const ScanOptions& o, ImageFormat format) {
    if (!o.batchPattern.empty()) {
        if (!o.output.empty())
            Fail(kExitUsage, "-o and a --batch pattern both name the output. Next: give one of them");
        return o.batchPattern;
    }
    if (o.output.empty()) return DefaultPattern(format);
    if (IsMultiPageFormat(format)) return {};  // every page into the one PDF or TIFF
    Fail(kExitUsage, std::string("a batch into one ") + ImageFormatName(format) +
                         " file is not possible. Next: use --format pdf or tiff, or a --batch=PATTERN");
}

Batch PlanBatch(const ScanOptions& o, ImageFormat format) {
    Batch b;
    b.first = o.batchStart;
    b.step = o.batchIncrement;
    b.count = o.batchCount > 0 ? o.batchCount : (o.batchPrompt ? -1 : 1);
    if (!o.batch) {
        b.count = 1;
        return b;
    }
    const std::string text = BatchPatternText(o, format);
    if (text.empty()) return b;
    std::string why;
    b.pattern = BatchPattern::Parse(text, &why);
    if (!b.pattern)
        Fail(kExitUsage, "the batch pattern '" + text + "' cannot name the pages: " + why +
                             ". Next: give one page number such as page%03d.png (%% for a percent sign)");
    b.onePerPage = true;
    return b;
}

// The settings of the next page: the document found on a preview with --auto-area, and
// the preview's histograms learnt for --equalize. `skew` receives the page's turn.
ScanStruct PrepareScan(const ScanStruct& settings, const ScanOptions& o, double* skew) {
    *skew = 0;
    if (!o.autoArea && !o.deskew && !o.equalize) return settings;
    const GlassPreview preview = PreviewGlass(settings);
    ScanStruct page = (o.autoArea || o.deskew) ? FindDocument(settings, preview, skew) : settings;
    if (o.equalize) LearnHistograms(page, preview);
    return page;
}

// Runs `step`; whatever stops it keeps what the output has (the lines of the page, the
// finished pages of a book) under the partial name.
template <typename Step>
void KeepingPartial(ScanOutput* out, Step step) {
    try {
        step();
    } catch (const ToolError& e) {
        std::string kept = out ? out->KeepPartial() : std::string();
        throw ToolError(e.Code(), e.what() + (kept.empty() ? std::string() : "; " + kept));
    }
}

// --deskew: the document found on the preview, measured on the scan, straightened and
// cut to its edges. False when the preview shows no document: the area finder then has
// its turn.
bool ScanDocumentStraight(ScanOutput& out, const ScanStruct& settings, const ScanOptions& o,
                          MachineTime* timing) {
    const GlassPreview preview = PreviewGlass(settings);
    const std::optional<GlassArea> page = LargestPhoto(preview);
    if (!page) return false;
    if (o.equalize) LearnHistograms(AreaSettings(settings, *page), preview);
    const std::vector<CutPicture> cut = ScanPhotos(settings, preview, true, o.progress, timing);
    if (cut.empty()) return false;
    WritePicture(out.Writer(), cut.front());
    return true;
}

// `warmUp`: the connection's machine time, counted with the first page.
void ScanOnePage(ScanOutput& out, const ScanStruct& settings, const ScanOptions& o, double warmUp) {
    KeepingPartial(&out, [&] {
        StopIfInterrupted("before the page");
        MachineTime timing;
        if (!o.deskew || !ScanDocumentStraight(out, settings, o, o.verbose ? &timing : nullptr)) {
            double skew = 0;
            const ScanStruct page = PrepareScan(settings, o, &skew);
            ScanPage(page, out.Writer(), o.progress, o.deskew ? skew : 0, o.verbose ? &timing : nullptr);
        }
        timing.warmUp = warmUp;
        if (o.verbose) std::fprintf(stderr, "lumiscan: %s\n", MachineTimeLine(timing).c_str());
    });
}

// --split: the photos of the glass, each a file of the batch pattern or a page of the one
// PDF or TIFF. The number written.
int ScanSplit(const ScanStruct& settings, const ScanOptions& o, const Batch& batch, ImageFormat format,
              std::unique_ptr<ScanOutput>& out, double warmUp, const OutputColour& colour) {
    DeferredInterrupts deferred;
    std::vector<CutPicture> photos;
    MachineTime timing;
    KeepingPartial(nullptr, [&] {
        const GlassPreview preview = PreviewGlass(settings);
        photos = ScanPhotos(settings, preview, false, o.progress, o.verbose ? &timing : nullptr);
    });
    timing.warmUp = warmUp;
    if (o.verbose) std::fprintf(stderr, "lumiscan: %s\n", MachineTimeLine(timing).c_str());
    int number = batch.first;
    for (const CutPicture& photo : photos) {
        if (!out) out = std::make_unique<ScanOutput>(batch.pattern->Name(number), format, colour);
        KeepingPartial(out.get(), [&] { WritePicture(out->Writer(), photo); });
        if (batch.onePerPage) {
            out->Commit();
            std::fprintf(stderr, "lumiscan: photo %d written to %s\n", number, out->Name().c_str());
            out.reset();
        }
        number += batch.step;
    }
    if (photos.empty()) std::fprintf(stderr, "lumiscan: no photo found on the glass\n");
    return static_cast<int>(photos.size());
}

// What --split takes: one file a photo, or one file of pages; one glass.
void CheckSplit(const ScanOptions& o, const Batch& batch, ImageFormat format) {
    if (!o.split) return;
    if (o.batchPrompt || o.batchCount > 1)
        Fail(kExitUsage,
             "--split scans the glass once; --batch-count and --batch-prompt do not go with it. "
             "Next: leave them out");
    if (!batch.onePerPage && !IsMultiPageFormat(format))
        Fail(kExitUsage, std::string("--split writes one image a photo, and one ") + ImageFormatName(format) +
                             " file holds one. Next: give --batch=photo%d." + ImageFormatExtension(format) +
                             ", or -o a PDF or TIFF file");
}

// -n: what the scan would be, after the preview that would come first.
int DryRun(const ScanStruct& settings, const ScanOptions& o) {
    if (o.split) {
        const std::vector<GlassArea> photos = FindPhotosOnGlass(PreviewGlass(settings), true, &settings);
        std::fprintf(stderr, "lumiscan: would cut %zu photo%s from the glass\n", photos.size(),
                     photos.size() == 1 ? "" : "s");
        return kExitOk;
    }
    double skew = 0;
    ScanStruct page = (o.autoArea || o.deskew) ? PrepareScan(settings, o, &skew) : settings;
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    if (!SS_CalcScanInfo(&page, &info, &lineBytes) || info.biWidth <= 0 || info.biHeight <= 0)
        Fail(kExitOutOfRange,
             "the scanner cannot make an image of these settings. Next: lumiscan -A shows the ranges");
    std::fprintf(stderr, "lumiscan: would scan %ld x %ld pixels, %d bits, at %d x %d dpi\n",
                 static_cast<long>(info.biWidth), static_cast<long>(info.biHeight), info.biBitCount,
                 DpiOf(info.biXPelsPerMeter), DpiOf(info.biYPelsPerMeter));
    return kExitOk;
}

// Finishes the output. With OCR its last page's text is read then, with signals deferred
// by the caller: a signal stops that reading, and the tool ends as interrupted.
void CommitOutput(ScanOutput& out, const ScanOptions& o) {
    try {
        out.Commit();
    } catch (const ToolError&) {
        if (!o.ocr.empty()) StopIfInterrupted("while the text was read");
        throw;
    }
}

// Scans the pages of the batch (one page without --batch); the number scanned.
int ScanPages(const ScanStruct& settings, const ScanOptions& o, const Batch& batch, ImageFormat format,
              std::unique_ptr<ScanOutput>& out, double warmUp, const OutputColour& colour) {
    // A signal stops the batch between blocks, so that a book keeps its finished pages.
    DeferredInterrupts deferred;
    int number = batch.first, scanned = 0;
    for (int page = 0; batch.count < 0 || page < batch.count; ++page, number += batch.step) {
        if (o.batchPrompt && !PromptForPage(number)) {
            KeepingPartial(out.get(), [] { StopIfInterrupted("at the prompt"); });
            break;
        }
        ++scanned;
        if (!out)
            out = std::make_unique<ScanOutput>(batch.pattern->Name(number), format, colour, PdfOptionsFor(o));
        ScanOnePage(*out, settings, o, scanned == 1 ? warmUp : 0);
        if (batch.onePerPage) {
            CommitOutput(*out, o);
            std::fprintf(stderr, "lumiscan: page %d written to %s\n", number, out->Name().c_str());
            out.reset();
        }
    }
    return scanned;
}

}  // namespace

int RunScan(const ToolContext& context, const ScanOptions& o) {
    if (o.listDevices) return ListDevices();
    const ImageFormat format = CheckScanOptions(o);
    const Batch batch = PlanBatch(o, format);
    CheckSplit(o, batch, format);
    const OutputColour colour = CheckedColour(o);

    // The first output is created before the scanner is touched: a folder that cannot be
    // written shows now, not after calibrating.
    std::unique_ptr<ScanOutput> out;
    if (!o.allOptions && !o.dontScan)
        out = std::make_unique<ScanOutput>(batch.FirstName(o.output), format, colour, PdfOptionsFor(o));

    if (o.allOptions) return ShowAllOptions(context.deviceName, o);
    ScannerSession session(context.deviceName);
    const double warmUp = LK_ConnectTime();
    const ScanLimits limits = LimitsOf(session.Caps());
    const ScanStruct settings = BuildScanStruct(o, limits);
    if (o.dontScan) return DryRun(settings, o);
    const int scanned = o.split ? ScanSplit(settings, o, batch, format, out, warmUp, colour)
                                : ScanPages(settings, o, batch, format, out, warmUp, colour);
    if (scanned == 0) {
        std::fprintf(stderr, "lumiscan: no page scanned\n");
        return kExitOk;  // the unwritten output is removed with its temporary file
    }
    if (out) {  // the single image, or the pages of one file
        std::optional<DeferredInterrupts> deferred;
        if (!o.ocr.empty()) deferred.emplace();
        CommitOutput(*out, o);
    }
    return kExitOk;
}

}  // namespace lumiscan
