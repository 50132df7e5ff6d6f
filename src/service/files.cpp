// Scan and preview to BMP files, block by block through a bounded buffer.
//
// Every file is written under a temporary name beside its target and moved into place
// only when it is complete, so a failed scan never leaves a half-written file under the
// caller's name and an older file of that name survives it. A scan that stopped early
// keeps what it scanned in "<name>.partial<ext>" beside the target: a readable BMP of
// the announced height whose lines not scanned read as zero bytes.
#include "service/files.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "lumikit/hwapi.h"
#include "platform/staged_file.h"
#include "service/preview.h"
#include "service/service_state.h"

namespace lumikit::service {

using platform::StagedFile;

unsigned short LinesPerBlock(unsigned long nBufBytes, long nLineByte) {
    if (nLineByte <= 0) return 1;
    const unsigned long bytes = nBufBytes != 0 ? nBufBytes : kDefaultBufBytes;
    const unsigned long lines = bytes / static_cast<unsigned long>(nLineByte);
    return static_cast<unsigned short>(std::clamp<unsigned long>(lines, 1, kMaxBlockLines));
}

namespace {

constexpr short kAttachmentFeeder = 1;
constexpr char kPreviewFile[] = "preview.bmp";
constexpr char kThumbnailFile[] = "prevnail.bmp";

// Where the lines of a scan that stopped early are kept: "scan.bmp" -> "scan.partial.bmp".
std::string PartialName(const std::string& target) {
    std::filesystem::path p(target);
    const auto ext = p.extension();
    p.replace_extension();
    p += ".partial";
    p += ext;
    return p.string();
}

// Bytes of the whole BMP file of an image.
uint64_t FileBytes(const BITMAPINFOHEADER& info, long nLineByte) {
    const int colors = info.biBitCount == 1 ? 2 : info.biBitCount == 4 ? 16 : info.biBitCount == 8 ? 256 : 0;
    return 14u + 40u + 4u * colors + uint64_t(std::max<long>(info.biHeight, 0)) * uint64_t(nLineByte);
}

// Space for the whole file of the scan this record describes, found by a dry run before
// the scanner moves: a full disk or a size limit fails here, not halfway through.
bool ReserveForRecord(StagedFile& staged, const ScanStruct& s) {
    BITMAPINFOHEADER info{};
    long lineByte = 0;
    // A record the dry run refuses is refused again, with its reason, by the scan itself.
    if (!SS_CalcScanInfo(&s, &info, &lineByte)) return true;
    return staged.Reserve(FileBytes(info, lineByte));
}

struct ScanOutcome {
    long height = 0;         // lines the header announces
    long written = 0;        // lines stored
    long last = 1;           // lines of the last block written
    bool failed = false;     // stopped by us, not by the scanner
    bool fileFault = false;  // ... because the file could not be set up or written
};

// Reads the scan that SS_ScanInit (or SS_PreviewScanInit) started into the staged file,
// block by block, and ends the scan. Blocks arrive from the top of the image when
// `fromTop`, else from its bottom.
ScanOutcome WriteScan(StagedFile& staged, const BITMAPINFOHEADER& info, unsigned long nBufBytes,
                      bool fromTop) {
    ScanOutcome out;
    CDib image;
    CFile file;
    out.failed = !DescribeImage(image, info) || info.biHeight <= 0;
    long n = 0;
    if (!out.failed) {
        out.height = info.biHeight;
        n = std::min<long>(LinesPerBlock(nBufBytes, image.GetLineByte()), out.height);
        out.failed = !image.AllocBuffer(n);
    }
    if (!out.failed) {
        out.fileFault = !staged.Reserve(FileBytes(*image.GetInfoHeader(), image.GetLineByte())) ||
                        !file.Open(staged.TempPath().c_str(), CFile::modeWrite) || !image.WriteBmpHead(file);
        out.failed = out.fileFault;
        while (!out.failed && out.written < out.height) {
            long k = SS_Scan(image.GetImgBuf(), static_cast<short>(n));
            if (k <= 0) break;
            k = std::min(k, out.height - out.written);
            const long start = fromTop ? out.written : out.height - k - out.written;
            out.last = image.WriteImageBlock(file, start, k);
            if (out.last == 0)
                out.failed = out.fileFault = true;
            else
                out.written += k;
        }
    }
    SS_ScanEnd();
    file.Close();
    if (file.HasError()) out.failed = out.fileFault = true;
    return out;
}

// Puts a finished scan in place, or keeps what a stopped one scanned beside it. The
// result is the last block's line count, or 0 with the error code saying why.
int FinishScanFile(StagedFile& staged, const ScanOutcome& out) {
    if (!out.failed && out.written == out.height) {
        if (staged.Commit()) return static_cast<int>(out.last);
        g_nErrCode = kErrFile;
        return 0;
    }
    if (out.fileFault)
        g_nErrCode = kErrFile;
    else if (!out.failed)
        g_nErrCode = kErrScanStopped;
    if (out.written > 0) staged.CommitAs(PartialName(staged.Target()));
    return 0;
}

// Renders the stored preview at `nDpi` with the record's effects into the staged file.
// The lines written, 0 on failure.
long WriteEffect(const char* pszPreview, const ScanStruct& s, unsigned short nDpi, StagedFile& staged) {
    CDib preview, effect;
    {
        CFile in(pszPreview, CFile::modeRead);
        if (!in.IsOpen() || !preview.ReadBmp(in)) return 0;
    }
    // The effect takes the whole preview in one call.
    if (preview.GetHeight() > 0x7FFF) return 0;
    BITMAPINFOHEADER info{};
    preview.GetInfoHeader(&info);
    if (!PreviewEffectInitAt(s, &info, nDpi) || !DescribeImage(effect, info) ||
        !effect.AllocBuffer(effect.GetHeight()))
        return 0;
    if (!SS_PreviewEffect(preview.GetImgBuf(), static_cast<short>(preview.GetHeight()))) return 0;
    const long bytes = std::min(effect.GetImgBlockSize(), preview.GetImgBlockSize());
    std::memcpy(effect.GetImgBuf(), preview.GetImgBuf(), size_t(bytes));
    CFile out(staged.TempPath().c_str(), CFile::modeWrite);
    if (!out.IsOpen() || !effect.WriteBmpHead(out)) return 0;
    const long lines = effect.WriteImageBlock(out, 0, effect.GetHeight());
    out.Close();
    if (out.HasError() || lines == 0 || !staged.Commit()) return 0;
    return lines;
}

unsigned short PreviewDpi(const char* pszPreview) {
    CDib preview;
    CFile in(pszPreview, CFile::modeRead);
    unsigned short xDpi = 0, yDpi = 0;
    if (in.IsOpen() && preview.ReadBmpHead(in)) preview.GetDPI(&xDpi, &yDpi);
    return xDpi;
}

}  // namespace

}  // namespace lumikit::service

using namespace lumikit::service;

extern "C" {

LUMIKIT_API int SS_Scan2File(const char* pszPath, ScanStruct* pStruct, unsigned long nBufBytes) {
    if (pStruct == nullptr) return 0;
    pStruct->bToFile = 1;
    StagedFile staged;
    if (pszPath == nullptr || !staged.Create(pszPath) || !ReserveForRecord(staged, *pStruct)) {
        g_nErrCode = kErrFile;
        return 0;
    }
    if (pStruct->sh.nAttachment == kAttachmentFeeder && !SH_ADFLoadPage()) return 0;
    BITMAPINFOHEADER info{};
    long lineByte = 0;
    int topFirst = 1;
    if (!SS_ScanInit(pStruct, &info, &lineByte, &topFirst)) return 0;
    return FinishScanFile(staged, WriteScan(staged, info, nBufBytes, topFirst != 0));
}

LUMIKIT_API int SS_Preview2File(const char* pszPath, ScanStruct* pStruct, unsigned long nBufBytes) {
    if (pStruct == nullptr || pszPath == nullptr) return 0;
    // All three files are made ready before the scanner moves: a path that cannot take
    // a file fails here.
    StagedFile previewFile, effectFile, thumbnailFile;
    if (!previewFile.Create(kPreviewFile) || !effectFile.Create(pszPath) ||
        !thumbnailFile.Create(kThumbnailFile))
        return 0;
    if (pStruct->sh.nAttachment == kAttachmentFeeder && !SH_ADFLoadPage()) return 0;
    pStruct->bToFile = 1;
    BITMAPINFOHEADER info{};
    long lineByte = 0;
    if (!SS_PreviewScanInit(pStruct, &info, &lineByte)) return 0;
    // The preview's blocks are stored from the top whatever the line order.
    if (!FinishScanFile(previewFile, WriteScan(previewFile, info, nBufBytes, true))) return 0;

    const unsigned short d = PreviewDpi(kPreviewFile);
    pStruct->sh.nCalibCtrl = 0;  // the effect counts the histograms
    pStruct->sh.nResolution = static_cast<int16_t>(d);
    if (!WriteEffect(kPreviewFile, *pStruct, d, effectFile)) return 0;

    pStruct->sh.nCalibCtrl = 1;  // the thumbnail leaves them alone
    pStruct->sh.nResolution = static_cast<int16_t>(d >> 1);
    return static_cast<int>(WriteEffect(kPreviewFile, *pStruct, d >> 1, thumbnailFile));
}

}  // extern "C"
