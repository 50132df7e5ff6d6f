/*
 * Checks the PDF options against the output format and the OCR languages, then turns them into the
 * writer's settings. Both steps join the languages with the same function, so the string checked
 * is the one used.
 */
#include "pdf_options.h"

#include <cstdio>

#include <unistd.h>

#include "interrupt.h"
#include "ocr_layer.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

// One line per tenth off a terminal; on a terminal one line that counts up.
bool ShowOcrProgress(int page, int percent) {
    static int lastPage = 0, lastPercent = -1;
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    // Off a terminal 41 after 40 prints nothing, as both give 4, and 50 starts a new line. A
    // skipped call still reports a pending signal.
    if (page == lastPage && (terminal ? percent == lastPercent : percent / 10 == lastPercent / 10))
        return PendingSignal() == 0;
    lastPage = page, lastPercent = percent;
    std::fprintf(stderr,
                 terminal ? "\rlumiscan: reading the text of page %d: %3d%%%s"
                          : "lumiscan: reading the text of page %d: %d%%%s",
                 page, percent, terminal && percent < 100 ? "" : "\n");
    if (terminal) std::fflush(stderr);
    return PendingSignal() == 0;
}

}  // namespace

void CheckPdfOptions(const ScanOptions& o, ImageFormat format) {
    // With both options given, the message names --ocr.
    const char* option = !o.ocr.empty() ? "--ocr" : o.pdfa ? "--pdfa" : nullptr;
    // Only a PDF has a text layer beside its images, or the archive form.
    if (option != nullptr && format != ImageFormat::Pdf)
        Fail(kExitUsage, std::string(option) + " needs PDF output, not " + ImageFormatName(format) +
                             ". Next: write a .pdf file (-o scan.pdf or --format pdf)");
    if (o.ocr.empty()) return;
    const std::string why = CheckOcrLanguages(JoinOcrLanguages(o.ocr));
    if (!why.empty()) Fail(kExitUsage, why);
}

PdfOptions PdfOptionsFor(const ScanOptions& o) {
    PdfOptions pdf;
    pdf.ocrLanguages = JoinOcrLanguages(o.ocr);
    pdf.pdfa = o.pdfa;
    // Without -p the callback prints nothing but is still set, so that a signal can stop the
    // reading.
    if (!pdf.ocrLanguages.empty())
        pdf.ocrProgress =
            o.progress ? OcrProgress(ShowOcrProgress) : [](int, int) { return PendingSignal() == 0; };
    return pdf;
}

}  // namespace lumiscan
