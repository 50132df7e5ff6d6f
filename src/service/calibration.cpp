// The service's calibration requests and its software black calibration: a few lines
// scanned with both lamps off and the carriage standing still give the black level of
// every pixel, the reference of the per-pixel calibration. It is kept in memory, counted
// in "BlackCalib" and written as "<model>Bw.bmp" for the next connection.
#include <cstring>
#include <string>
#include <vector>

#include "imaging/rounding.h"
#include "lumikit/hwapi.h"
#include "lumikit/service.h"
#include "platform/staged_file.h"
#include "platform/instance.h"
#include "service/service_state.h"

namespace lumikit::service {

namespace {

constexpr long kBlackLines = 5;

void LogLine(const std::string& text) { SH_WriteLogFile(text.c_str()); }

// The strip to scan: five lines at the carriage's present position, lamps lit for the
// geometry (the engine then switches them off for the scan itself).
SHScanParam BlackStripRequest(int nAttachment) {
    short status = 0;
    SHScanParam p{};
    SH_GetDefaultScanParam(&status, &p);
    const float r = p.nResolution > 0 ? static_cast<float>(p.nResolution) : 1.0f;
    p.nScanMode = kModeColor;
    p.nAttachment = static_cast<int16_t>(nAttachment);
    p.nCalibCtrl = 1;
    p.bLampOn = 1;
    p.bMotorOn = 0;
    p.fTop = static_cast<float>(SH_MotorGetPos()) / r;
    p.fBottom = p.fTop + kBlackLines / r;
    return p;
}

using lumikit::imaging::PpmToDpi;

// Ends the black scan with the motor's drive on, so that the home move that ends it can
// run, and waits until the carriage is parked.
void EndBlackScan() {
    SH_MotorOff(0);
    SH_ScanEnd();
    SH_MotorIsBusy(-1);
}

// Reads `lines` lines of `lineBytes` into `dst`; the number of lines that came.
long ReadLines(unsigned char* dst, long lines, long lineBytes) {
    long got = 0;
    while (got < lines) {
        const int n = SH_Scan(dst + got * lineBytes, static_cast<int>(lines - got));
        if (n <= 0) break;
        got += n;
    }
    return got;
}

// The truncated average of each byte position over the scanned lines, into `out`.
void AverageLines(const unsigned char* lines, long count, long lineBytes, unsigned char* out) {
    std::vector<uint32_t> sum(static_cast<size_t>(lineBytes), 0);
    for (long y = 0; y < count; ++y) {
        const unsigned char* line = lines + y * lineBytes;
        for (long i = 0; i < lineBytes; ++i) sum[i] += line[i];
    }
    for (long i = 0; i < lineBytes; ++i) out[i] = static_cast<unsigned char>(sum[i] / count);
}

}  // namespace

bool WriteBlackReference(const std::string& path) {
    platform::StagedFile staged;
    if (!staged.Create(path)) return false;
    bool ok;
    {
        CFile file;
        ok = file.Open(staged.TempPath().c_str(), CFile::modeWrite) && g_pixelCalib.Write(file) == 1;
        file.Close();
        ok = ok && !file.HasError();
    }
    return ok && staged.Commit();
}

namespace {
struct Unstored {
    bool flag = false;
};
bool& UnstoredFlag() {
    static Unstored process;
    return platform::InstanceLocal(process).flag;
}
#define g_bUnstored (UnstoredFlag())
}  // namespace

bool BlackReferenceUnstored() { return g_bUnstored; }

int SoftwareBlackCalibrate(int nAttachment) {
    g_bUnstored = false;
    if (SH_GetCaps() == nullptr) return 0;
    SHScanParam p = BlackStripRequest(nAttachment);
    BITMAPINFOHEADER info{};
    int lineBytes = 0;
    if (!SH_CalcScanInfo(&p, &info, &lineBytes) || info.biWidth <= 0 || info.biHeight <= 0) return 0;

    // Room for the averaged line, the white line and twice the lines the strip should give.
    const long workHeight = 2 * static_cast<long>(info.biHeight) + 2;
    CDib work;
    if (!work.NewPixelBmp(info.biBitCount, workHeight, info.biWidth, PpmToDpi(info.biXPelsPerMeter),
                          PpmToDpi(info.biYPelsPerMeter)) ||
        !work.AllocBuffer(2 * workHeight))
        return 0;

    p.bLampOn = 0;
    p.nCalibCtrl = 0;
    int started = 0;
    if (!SH_ScanInit(&p, &info, &lineBytes, &started)) {
        g_nErrCode = kErrHardware;
        EndBlackScan();
        return 0;
    }
    const long h = info.biHeight;
    const long width = info.biWidth;
    const long stride = lineBytes;
    unsigned char* buf = work.GetImgBuf();
    // The scan must fit the working buffer and be the true-colour strip asked for; the
    // reference takes 3 x width bytes of every line.
    if (h <= 0 || width <= 0 || stride < 3 * width || info.biBitCount != 24 ||
        (2 + h) * stride > work.GetBufSize()) {
        EndBlackScan();
        return 0;
    }
    // The engine sends the carriage home as soon as the strip is read, on the motor
    // drive the scan was set up with: without it the carriage would stay out and the
    // chip busy with a move it cannot make, failing the next scan. With the lamps off
    // the carriage's place makes no difference to the black level, so the drive is
    // given back now; the scan itself was started still.
    SH_MotorOff(0);
    const long got = ReadLines(buf + 2 * stride, h, stride);
    EndBlackScan();
    if (got != h) return 0;

    AverageLines(buf + 2 * stride, h, stride, buf);
    // The reference: the black line, then a white line, at the reference's own padding.
    CDib ref;
    if (!ref.NewPixelBmp(24, 2, width, 1, 1)) return 0;
    const long refLine = ref.GetLineByte();
    std::vector<unsigned char> lines(static_cast<size_t>(2 * refLine), 0xFF);
    std::memcpy(lines.data(), buf, static_cast<size_t>(3 * width));
    g_pixelCalib.SetBlackWhite(lines.data(), width, static_cast<unsigned short>(p.nResolution));
    if (!g_pixelCalib.HasRef()) return 0;

    WriteServiceSetting("BlackCalib", static_cast<int16_t>(ReadServiceSetting("BlackCalib", 0) + 1));

    const std::string path = ServiceFilePath("Bw.bmp");
    if (path.empty()) return 1;
    if (!WriteBlackReference(path)) {
        g_nErrCode = kErrFile;
        g_bUnstored = true;
        LogLine("SoftwareBlackCalibrate(): cannot write the black reference " + path);
        return 0;
    }
    return 1;
}

}  // namespace lumikit::service

using namespace lumikit::service;

extern "C" {

LUMIKIT_API int SS_Calibrate2(int nAttachment, int bBlack) {
    ScannerCaps* caps = SH_GetCaps();
    const int r = SH_Calibrate(caps ? caps->nExposure : nullptr, nAttachment, 0);
    // The black reference is measured only on a chip that calibrated; either failure fails.
    if (r != 0 && bBlack != 0 && SH_CanScanner(SH_CAN_SW_CALIB_BLACK) != 0)
        return SoftwareBlackCalibrate(nAttachment);
    return r;
}

LUMIKIT_API int SS_Calibrate(int nAttachment) { return SS_Calibrate2(nAttachment, 1); }

}  // extern "C"
