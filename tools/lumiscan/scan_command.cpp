#include "scan_command.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "auto_area.h"
#include "scan_output.h"
#include "scan_page.h"
#include "scanner_session.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

int ListDevices() {
    auto scanners = ListScanners();
    for (const ScannerEntry& s : scanners)
        std::printf("device `%s' is a %s %s flatbed scanner\n", s.name.c_str(), s.vendor.c_str(),
                    s.model.c_str());
    if (scanners.empty())
        std::printf("No scanners were identified. Connect one, or add --virtual for the virtual scanner.\n");
    return kExitOk;
}

// The file name of page `number` from a batch pattern ("%d" and printf widths such as
// "%03d"; "%%" is a percent sign).
std::string PageName(const std::string& pattern, int number) {
    std::string name;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            name += pattern[i];
            continue;
        }
        size_t j = i + 1;
        while (j < pattern.size() && (std::isdigit(static_cast<unsigned char>(pattern[j])) != 0)) ++j;
        if (j < pattern.size() && pattern[j] == 'd' && j - i <= 4) {
            char text[32];
            std::snprintf(text, sizeof text, ("%" + pattern.substr(i + 1, j - i - 1) + "d").c_str(), number);
            name += text;
            i = j;
        } else if (j == i + 1 && j < pattern.size() && pattern[j] == '%') {
            name += '%';
            i = j;
        } else {
            name += '%';
        }
    }
    return name;
}

// Asks for the next page; false when the user ends the batch (end of input).
bool PromptForPage(int number) {
    std::fprintf(stderr,
                 "Place document no. %d on the scanner.\nPress <RETURN> to continue.\n"
                 "Press Ctrl + D to terminate.\n",
                 number);
    std::string line;
    return static_cast<bool>(std::getline(std::cin, line));
}

// The batch plan: one file per page from a pattern, or all pages in one file.
struct Batch {
    bool onePerPage = false;
    std::string pattern;
    int first = 1, count = 1, step = 1;
};

Batch PlanBatch(const ScanOptions& o, ImageFormat format) {
    Batch b;
    b.first = o.batchStart;
    b.step = o.batchIncrement;
    b.count = o.batchCount > 0 ? o.batchCount : (o.batchPrompt ? -1 : 1);
    if (!o.batch) {
        b.count = 1;
        return b;
    }
    if (!o.batchPattern.empty()) {
        if (!o.output.empty())
            Fail(kExitUsage, "-o and a --batch pattern both name the output. Next: give one of them");
        b.onePerPage = true;
        b.pattern = o.batchPattern;
    } else if (!o.output.empty() && IsMultiPageFormat(format)) {
        b.onePerPage = false;  // every page into the one PDF or TIFF
    } else if (!o.output.empty()) {
        Fail(kExitUsage, std::string("a batch into one ") + ImageFormatName(format) +
                             " file is not possible. Next: use --format pdf or tiff, or a --batch=PATTERN");
    } else {
        b.onePerPage = true;
        b.pattern = std::string("out%d.") + ImageFormatExtension(format, 24);
    }
    if (b.onePerPage && b.pattern.find('%') == std::string::npos)
        Fail(kExitUsage,
             "the batch pattern '" + b.pattern + "' has no %d, so every page would overwrite the last");
    return b;
}

void ScanWithPartialKept(ScanOutput& out, const ScanStruct& settings, const ScanOptions& o, double skew) {
    try {
        ScanPage(settings, out.Writer(), o.progress, o.deskew ? skew : 0);
    } catch (const ToolError& e) {
        std::string kept = out.KeepPartial();
        throw ToolError(e.Code(), e.what() + (kept.empty() ? std::string() : "; " + kept));
    }
}

}  // namespace

int RunScan(const ToolContext& context, const ScanOptions& o) {
    if (o.listDevices) return ListDevices();
    const ImageFormat format = CheckScanOptions(o);
    const Batch batch = PlanBatch(o, format);

    // The first output is created before the scanner is touched: a folder that cannot be
    // written shows now, not after calibrating.
    std::unique_ptr<ScanOutput> out;
    if (!o.allOptions && !o.dontScan)
        out = std::make_unique<ScanOutput>(batch.onePerPage ? PageName(batch.pattern, batch.first) : o.output,
                                           format);

    ScannerSession session(context.deviceName);
    const ScanLimits limits = LimitsOf(session.Caps());
    ScanStruct settings = BuildScanStruct(o, limits);
    if (o.allOptions) {
        std::printf("Options of the scanner (%s):\n%s", session.Caps().szModelKey,
                    DescribeOptions(o, limits).c_str());
        return kExitOk;
    }
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    if (!SS_CalcScanInfo(&settings, &info, &lineBytes) || info.biWidth <= 0 || info.biHeight <= 0)
        Fail(kExitOutOfRange,
             "the scanner cannot make an image of these settings. Next: lumiscan -A shows the ranges");
    if (o.dontScan) {
        std::fprintf(stderr, "lumiscan: would scan %ld x %ld pixels, %d bits, at %d x %d dpi\n",
                     static_cast<long>(info.biWidth), static_cast<long>(info.biHeight), info.biBitCount,
                     DpiOf(info.biXPelsPerMeter), DpiOf(info.biYPelsPerMeter));
        return kExitOk;
    }

    int number = batch.first, scanned = 0;
    for (int page = 0; batch.count < 0 || page < batch.count; ++page, number += batch.step) {
        if (o.batchPrompt && !PromptForPage(number)) break;
        ++scanned;
        if (!out) out = std::make_unique<ScanOutput>(PageName(batch.pattern, number), format);
        ScanStruct pageSettings = settings;
        double skew = 0;
        if (o.autoArea || o.deskew) pageSettings = FindDocument(settings, &skew);
        ScanWithPartialKept(*out, pageSettings, o, skew);
        if (batch.onePerPage) {
            out->Commit();
            if (o.batch)
                std::fprintf(stderr, "lumiscan: page %d written to %s\n", number, out->Name().c_str());
            out.reset();
        }
    }
    if (scanned == 0) {
        std::fprintf(stderr, "lumiscan: no page scanned\n");
        return kExitOk;  // the unwritten output is removed with its temporary file
    }
    if (out) out->Commit();  // the single image, or the pages of one file
    return kExitOk;
}

}  // namespace lumiscan
