#include "lumikit/calibrate.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "imaging/rounding.h"

namespace {

constexpr int kMaxBlack = 99;  // black references above this are sensor faults, not black
// Rule tables: sample offsets v - B and differences W - B, each -99 ... 255.
constexpr int kRuleSpan = 255 + 99 + 1;
constexpr long kRuleTableBytes = long(kRuleSpan) * kRuleSpan;

// The correction of one sample: black reference B, white reference W, white target T,
// black output R. Equal references leave nothing to scale by, so the sample becomes R.
inline int Correct(int v, int black, int white, int target, int blackOut) {
    if (black == white) return blackOut & 0xFF;
    const int q = blackOut + (target - blackOut) * (v - black) / (white - black);
    return q < 0 ? 0 : q > 255 ? 255 : q;
}

long PadLine(long bytes) { return (bytes + 3) / 4 * 4; }

}  // namespace

// ------------------------------------------------------------------- CPixelCalibrate

CPixelCalibrate::CPixelCalibrate()
    : m_pDib(nullptr),
      m_nLeft(0),
      m_nChannel(0),
      m_bNoRef(1),
      m_bBlackOnly(0),
      m_nRefWhite{255, 255, 255, 255},
      m_nRefBlack(0),
      m_hLut(nullptr),
      m_pLutR{},
      m_pLutG{},
      m_pLutB{} {}

CPixelCalibrate::~CPixelCalibrate() {
    FreeBuffer();
    FreeColumnTables();
}

CPixelCalibrate::CPixelCalibrate(const CPixelCalibrate& other) : CPixelCalibrate() { *this = other; }

CPixelCalibrate& CPixelCalibrate::operator=(const CPixelCalibrate& other) {
    if (this == &other) return *this;
    m_pDib = other.m_pDib;
    m_nLeft = other.m_nLeft;
    m_nChannel = other.m_nChannel;
    m_bBlackOnly = other.m_bBlackOnly;
    memcpy(m_nRefWhite, other.m_nRefWhite, sizeof m_nRefWhite);
    m_nRefBlack = other.m_nRefBlack;
    m_nWidth = other.m_nWidth;
    m_nLineByte = other.m_nLineByte;
    m_nBit = other.m_nBit;
    m_nRefDpi = other.m_nRefDpi;
    m_nTgtDpi = other.m_nTgtDpi;
    m_bNoRef = 1;
    if (!other.m_bNoRef && CopyRef(other.m_dibRef)) m_bNoRef = 0;
    m_nPosCount = 0;
    if (other.m_nPosCount > 0) {
        const long n = m_PosTable.Reset(other.m_nRefDpi, other.m_nTgtDpi, other.m_PosTable.GetCount());
        m_nPosCount = n > 0 ? n : 0;
    }
    FreeBuffer();
    if (other.m_hLut && AllocBuffer()) memcpy(m_hLut, other.m_hLut, kLutBytes);
    RebuildColumnTables();
    return *this;
}

void CPixelCalibrate::SetRefBW(short nBlack, const short* pWhite) {
    m_nRefBlack = nBlack;
    if (pWhite) memcpy(m_nRefWhite, pWhite, sizeof m_nRefWhite);
    RebuildColumnTables();
}

void CPixelCalibrate::CapBlack() {
    unsigned char* black = m_dibRef.GetImgBuf();
    const long n = 3 * m_dibRef.GetWidth();
    for (long i = 0; i < n; ++i) black[i] = std::min<unsigned char>(black[i], kMaxBlack);
}

// Makes m_dibRef a 24-bit copy of `from` (header resolution exact, every buffered line).
int CPixelCalibrate::CopyRef(const CDib& from) {
    const BITMAPINFOHEADER* head = from.GetInfoHeader();
    const long lines = from.GetBufNLine();
    if (!head || !from.GetImgBuf() || from.GetNBit() != 24 || lines < 2) return 0;
    unsigned short xDpi = 0, yDpi = 0;
    from.GetDPI(&xDpi, &yDpi);
    if (!m_dibRef.NewPixelBmp(24, from.GetHeight(), from.GetWidth(), xDpi, yDpi) ||
        !m_dibRef.AllocBuffer(lines))
        return 0;
    m_dibRef.GetInfoHeader()->biXPelsPerMeter = head->biXPelsPerMeter;
    m_dibRef.GetInfoHeader()->biYPelsPerMeter = head->biYPelsPerMeter;
    memcpy(m_dibRef.GetImgBuf(), from.GetImgBuf(), static_cast<size_t>(lines * from.GetLineByte()));
    return 1;
}

void CPixelCalibrate::SetBlackWhite(unsigned char* pData, long nWidth, unsigned short nDpi) {
    if (!pData || nWidth < 1 || nWidth > (1L << 28)) return;
    const long lineByte = PadLine(3 * nWidth);
    for (long i = 0; i < 3 * nWidth; ++i) pData[i] = std::min<unsigned char>(pData[i], kMaxBlack);
    if (!m_dibRef.NewPixelBmp(24, 2, nWidth, nDpi, nDpi) || !m_dibRef.AllocBuffer(2)) {
        m_bNoRef = 1;  // out of memory: the old reference is gone too
        return;
    }
    memcpy(m_dibRef.GetImgBuf(), pData, static_cast<size_t>(2 * lineByte));
    m_bNoRef = 0;
    RebuildColumnTables();
}

int CPixelCalibrate::Read(CFile& file) {
    // Read and checked aside, so that a file that is not a reference leaves the current
    // one in place.
    CDib dib;
    if (!dib.ReadBmp(file)) return 0;
    if (dib.GetNBit() != 24 || dib.GetHeight() < 2 || dib.GetWidth() < 1) return 0;
    if (!CopyRef(dib)) {
        m_bNoRef = 1;
        return 0;
    }
    CapBlack();
    m_bNoRef = 0;
    RebuildColumnTables();
    return 1;
}

int CPixelCalibrate::Write(CFile& file) {
    if (m_bNoRef) return 0;
    return m_dibRef.WriteBmp(file) && !file.HasError() ? 1 : 0;
}

int CPixelCalibrate::AllocBuffer() {
    FreeBuffer();
    m_hLut = static_cast<unsigned char*>(calloc(kLutBytes, 1));
    if (!m_hLut) return 0;
    for (int b = 0; b < 100; ++b) {
        m_pLutR[b] = m_hLut + 768 * b;
        m_pLutG[b] = m_hLut + 768 * b + 256;
        m_pLutB[b] = m_hLut + 768 * b + 512;
    }
    return 1;
}

void CPixelCalibrate::FreeBuffer() {
    free(m_hLut);
    m_hLut = nullptr;
    for (int b = 0; b < 100; ++b) m_pLutR[b] = m_pLutG[b] = m_pLutB[b] = nullptr;
}

int CPixelCalibrate::CalcTable() {
    if (!m_hLut) return 0;
    const int R = m_nRefBlack;
    for (int b = 0; b < 100; ++b) {
        unsigned char* red = m_pLutR[b];
        for (int j = 0; j < 256; ++j) {
            const int q = R + (j - b) * (255 - R) / (255 - b);
            red[j] = static_cast<unsigned char>(q < 0 ? 0 : q > 255 ? 255 : q);
        }
        memcpy(m_pLutG[b], red, 256);
        memcpy(m_pLutB[b], red, 256);
    }
    RebuildColumnTables();
    return 1;
}

int CPixelCalibrate::Reset(CDib* pDib, short nLeft, short nChannel, int bBlackOnly) {
    // Everything is checked before anything changes: a refused image keeps the previous
    // binding.
    if (m_bNoRef || !pDib || !pDib->GetInfoHeader()) return 0;
    const unsigned short bits = pDib->GetNBit();
    if (bits != 8 && bits != 24) return 0;
    if (bits == 8 && (nChannel < 0 || nChannel > 3)) return 0;
    unsigned short refDpi = 0, tgtDpi = 0, unused = 0;
    m_dibRef.GetDPI(&refDpi, &unused);
    pDib->GetDPI(&tgtDpi, &unused);
    if (tgtDpi == 0 || refDpi < tgtDpi) return 0;
    const long refWidth = m_dibRef.GetWidth();
    if (refDpi == tgtDpi && refWidth > CScalingTable::kMaxInterpolateCount) return 0;

    const long count = m_PosTable.Reset(refDpi, tgtDpi, refWidth);
    if (count < 0) {
        m_nPosCount = 0;
        return 0;
    }
    // Unbound while the binding changes, so that nothing below builds tables for half of it.
    m_pDib = nullptr;
    m_nPosCount = count;
    m_nRefDpi = refDpi;
    m_nTgtDpi = tgtDpi;
    m_nLeft = nLeft;
    m_nChannel = nChannel;
    m_nWidth = pDib->GetWidth();
    m_nLineByte = pDib->GetLineByte();
    m_nBit = bits;
    if (bBlackOnly) {
        m_bBlackOnly = 1;
        // Without memory for the tables the general rule stands in (white taken as target).
        if (AllocBuffer()) CalcTable();
    } else {
        m_bBlackOnly = 0;
        FreeBuffer();
    }
    m_pDib = pDib;
    if (!BuildColumnTables()) {
        m_pDib = nullptr;  // no memory for the tables: nothing is bound
        return 0;
    }
    return 1;
}

// Black, white and target of reference pixel p for channel slot c: the byte of a 24-bit
// pixel (0 blue, 1 green, 2 red), or 0 for the channel of a grey image.
void CPixelCalibrate::Levels(long p, int c, int& black, int& white, int& target) const {
    const unsigned char* b = m_dibRef.GetImgBuf() + 3 * p;
    const unsigned char* w = b + m_dibRef.GetLineByte();
    int channel;
    if (m_nBit == 24) {
        black = b[c];
        white = w[c];
        channel = 3 - c;
    } else {
        channel = m_nChannel;
        switch (m_nChannel) {
            case 1: black = b[2], white = w[2]; break;
            case 2: black = b[1], white = w[1]; break;
            case 3: black = b[0], white = w[0]; break;
            default:
                if (m_bBlackOnly) {
                    black = b[1], white = w[1];
                } else {
                    black = (b[0] + b[1] + b[2]) / 3;
                    white = (w[0] + w[1] + w[2]) / 3;
                }
                break;
        }
    }
    target = m_nRefWhite[channel] & 0xFF;
    if (m_bBlackOnly) white = target;
}

void CPixelCalibrate::FreeColumnTables() {
    free(m_pColLut);
    free(m_pColOff);
    m_pColLut = nullptr;
    m_pColOff = nullptr;
    m_nColumns = 0;
}

namespace {

// Columns of the bound image from the first on that have a reference pixel: they end at
// the first one past the position table or the reference.
long ReferencedColumns(const CScalingTable& pos, long posCount, long left, long width, long refWidth) {
    long columns = 0;
    for (; columns < width; ++columns) {
        const long x = left + columns;
        if (x < 0) continue;
        if (x >= posCount) break;
        const long p = pos[x];
        if (p < 0 || p >= refWidth) break;
    }
    return columns;
}

// The distinct white targets among a pixel's slots, and the one each slot uses.
struct RuleTargets {
    int target[3] = {-1, -1, -1};
    int of[3] = {0, 0, 0};
    int count = 0;
};

RuleTargets DistinctTargets(const int16_t* refWhite, int slots, bool colour, int channel) {
    RuleTargets r;
    for (int c = 0; c < slots; ++c) {
        const int t = refWhite[colour ? 3 - c : channel] & 0xFF;
        int i = 0;
        while (i < r.count && r.target[i] != t) ++i;
        if (i == r.count) r.target[r.count++] = t;
        r.of[c] = i;
    }
    return r;
}

// One rule table per target: row D + 99 holds the results for sample offsets
// -99 ... 255 of a column whose white reference is D above its black reference.
void FillRuleTables(unsigned char* t, const RuleTargets& r, int blackOut) {
    for (int i = 0; i < r.count; ++i)
        for (int d = -kMaxBlack; d <= 255; ++d)
            for (int o = -kMaxBlack; o <= 255; ++o)
                *t++ = static_cast<unsigned char>(Correct(o, 0, d, r.target[i], blackOut));
}

}  // namespace

// The general rule depends on a column only through its black level B (0 ... 99) and the
// difference D = W - B (-99 ... 255); the white target and black output are the same for
// every column of a channel. So one table per target serves all columns: row D + 99 holds
// the results for sample offsets v - B = -99 ... 255, and a column's 256 entries start at
// row D + 99, position 99 - B. The tables of a whole line stay in the caches, where one
// 256-byte table per column and channel would not.
bool CPixelCalibrate::BuildColumnTables() {
    FreeColumnTables();
    if (m_bNoRef || !m_pDib || (m_nBit != 8 && m_nBit != 24)) return true;
    const long columns = ReferencedColumns(m_PosTable, m_nPosCount, m_nLeft, m_nWidth, m_dibRef.GetWidth());
    const int slots = m_nBit == 24 ? 3 : 1;
    const bool levelTables = m_bBlackOnly && m_hLut;
    const RuleTargets rules =
        levelTables ? RuleTargets{} : DistinctTargets(m_nRefWhite, slots, m_nBit == 24, m_nChannel);

    // One block: the identity (for columns without a reference pixel), then the level
    // tables or the rule tables. Columns address it by 32-bit offsets, half the size of
    // pointers in the data read per sample.
    const long tableBytes = levelTables ? 100L * 256 : rules.count * kRuleTableBytes;
    m_pColOff =
        static_cast<int32_t*>(calloc(static_cast<size_t>(std::max(columns, 1L) * slots), sizeof(int32_t)));
    m_pColLut = static_cast<unsigned char*>(malloc(static_cast<size_t>(256 + tableBytes)));
    if (!m_pColOff || !m_pColLut) {
        FreeColumnTables();
        return false;
    }
    for (int v = 0; v < 256; ++v) m_pColLut[v] = static_cast<unsigned char>(v);
    if (levelTables) {
        // Equal for the three channels.
        for (int b = 0; b < 100; ++b) memcpy(m_pColLut + 256 + 256 * b, m_pLutG[b], 256);
    } else {
        FillRuleTables(m_pColLut + 256, rules, m_nRefBlack);
    }
    for (long k = 0; k < columns; ++k) {
        const long x = m_nLeft + k;
        if (x < 0) continue;  // offset 0: the identity
        const long p = m_PosTable[x];
        for (int c = 0; c < slots; ++c) {
            int black, white, target;
            Levels(p, c, black, white, target);
            black = std::min(black, kMaxBlack);
            // The row of the rule table: the difference of the references lies in its range.
            assert(white - black >= -kMaxBlack && white - black <= 255);
            const long rule =
                rules.of[c] * kRuleTableBytes + (white - black + kMaxBlack) * kRuleSpan + (kMaxBlack - black);
            m_pColOff[k * slots + c] = static_cast<int32_t>(256 + (levelTables ? 256L * black : rule));
        }
    }
    m_nColumns = columns;
    return true;
}

// The tables follow every change of what they are made of at once, so that Convert only
// reads them. When they cannot be made (no memory) the image is unbound: Convert then
// changes nothing until the next Reset.
void CPixelCalibrate::RebuildColumnTables() {
    if (m_pDib != nullptr && !BuildColumnTables()) m_pDib = nullptr;
}

int CPixelCalibrate::Convert(unsigned char* pData, long nLine) {
    if (m_bNoRef || !m_pDib) return 1;
    if (!pData || nLine <= 0) return 1;
    return m_nBit == 24 ? Convert24(pData, nLine) : ConvertGray8(pData, nLine);
}

// Line by line: every byte of a line has its table (columns without a reference pixel
// the identity), and the tables of a line are few enough to stay in the caches.
namespace {

inline void MapLine(unsigned char* p, const unsigned char* base, const int32_t* off, long n) {
    long j = 0;
    for (; j + 4 <= n; j += 4) {
        const unsigned char a = base[off[j] + p[j]], b = base[off[j + 1] + p[j + 1]];
        const unsigned char c = base[off[j + 2] + p[j + 2]], d = base[off[j + 3] + p[j + 3]];
        p[j] = a, p[j + 1] = b, p[j + 2] = c, p[j + 3] = d;
    }
    for (; j < n; ++j) p[j] = base[off[j] + p[j]];
}

}  // namespace

int CPixelCalibrate::Convert24(unsigned char* pData, long nLine) {
    for (long i = 0; i < nLine; ++i) MapLine(pData + i * m_nLineByte, m_pColLut, m_pColOff, 3 * m_nColumns);
    return 1;
}

int CPixelCalibrate::ConvertGray8(unsigned char* pData, long nLine) {
    for (long i = 0; i < nLine; ++i) MapLine(pData + i * m_nLineByte, m_pColLut, m_pColOff, m_nColumns);
    return 1;
}

// ------------------------------------------------------------------- CColorCalibrate

namespace {

constexpr int kMatrixEntries = 9;
constexpr size_t kMatrixBytes = kMatrixEntries * sizeof(double);

void PutDoubleLE(double d, unsigned char* out) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

double GetDoubleLE(const unsigned char* in) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= uint64_t(in[i]) << (8 * i);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// A matrix product as a byte: truncated toward zero, low 8 bits kept. Values beyond the
// integer range (or not a number, which only a damaged file gives) are taken modulo 256
// the same way, so no conversion is undefined.
inline unsigned char Wrap8(double x) {
    if (x > -2147483648.0 && x < 2147483648.0) return static_cast<unsigned char>(static_cast<int32_t>(x));
    if (!std::isfinite(x)) return 0;
    double m = std::fmod(std::trunc(x), 256.0);
    if (m < 0) m += 256;
    return static_cast<unsigned char>(m);
}

bool IsIdentity(const double* m) {
    static const double kIdentity[kMatrixEntries] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < kMatrixEntries; ++i)
        if (m[i] != kIdentity[i]) return false;
    return true;
}

}  // namespace

CColorCalibrate::CColorCalibrate() : m_pDib(nullptr), m_hMatrix(nullptr), m_pMatrix(nullptr) {
    for (short i = 0; i < 4; ++i) m_Tone[i].SetChannel(i);
}

CColorCalibrate::~CColorCalibrate() { FreeBuffer(); }

CColorCalibrate::CColorCalibrate(const CColorCalibrate& other) : CColorCalibrate() { *this = other; }

CColorCalibrate& CColorCalibrate::operator=(const CColorCalibrate& other) {
    if (this == &other) return *this;
    m_pDib = other.m_pDib;
    for (int i = 0; i < 4; ++i) m_Tone[i] = other.m_Tone[i];
    if (!other.m_pMatrix)
        FreeBuffer();
    else
        SetMatrix(other.m_pMatrix);
    return *this;
}

int CColorCalibrate::AllocBuffer() {
    if (!m_hMatrix) {
        m_hMatrix = static_cast<double*>(malloc(kMatrixBytes));
        if (!m_hMatrix) return 0;
    }
    m_pMatrix = m_hMatrix;
    for (int i = 0; i < kMatrixEntries; ++i) m_pMatrix[i] = (i % 4 == 0) ? 1.0 : 0.0;
    return 1;
}

void CColorCalibrate::FreeBuffer() {
    free(m_hMatrix);
    m_hMatrix = nullptr;
    m_pMatrix = nullptr;
}

void CColorCalibrate::SetGammaTable(const unsigned char* pTable, short nIndex) {
    if (pTable && nIndex >= 0 && nIndex < 4) m_Tone[nIndex].SetTable(pTable);
}

void CColorCalibrate::GetTable(unsigned char* pOut, short nIndex) const {
    if (pOut && nIndex >= 0 && nIndex < 4) m_Tone[nIndex].GetTable(pOut);
}

unsigned char* CColorCalibrate::GetGamma(short nIndex) {
    return nIndex >= 0 && nIndex < 4 ? m_Tone[nIndex].GetTable() : nullptr;
}

void CColorCalibrate::GetValue(unsigned char* pOut, short nPos) const {
    if (!pOut) return;
    unsigned char table[256];
    for (int i = 0; i < 4; ++i) {
        m_Tone[i].GetTable(table);
        pOut[i] = table[nPos & 0xFF];
    }
}

void CColorCalibrate::SetMatrix(const double* p) {
    if (!p) return;
    if (!m_pMatrix && !AllocBuffer()) return;
    memmove(m_pMatrix, p, kMatrixBytes);
}

int CColorCalibrate::Read(CFile& file) {
    // The whole record is read before anything changes.
    unsigned char tables[768];
    unsigned char flag = 0;
    unsigned char raw[kMatrixBytes];
    if (file.Read(tables, sizeof tables) != sizeof tables) return 0;
    if (file.Read(&flag, 1) != 1) return 0;
    if (flag != 0 && file.Read(raw, sizeof raw) != sizeof raw) return 0;
    if (flag != 0 && !m_pMatrix && !AllocBuffer()) return 0;
    for (int i = 0; i < 3; ++i) m_Tone[i + 1].SetTable(tables + 256 * i);
    if (flag != 0)
        for (int i = 0; i < kMatrixEntries; ++i) m_pMatrix[i] = GetDoubleLE(raw + 8 * i);
    return 1;
}

int CColorCalibrate::Write(CFile& file) {
    unsigned char record[kFileSizeMatrix];
    for (int i = 0; i < 3; ++i) m_Tone[i + 1].GetTable(record + 256 * i);
    record[768] = m_pMatrix ? 1 : 0;
    long size = kFileSizeNoMatrix;
    if (m_pMatrix) {
        for (int i = 0; i < kMatrixEntries; ++i) PutDoubleLE(m_pMatrix[i], record + 769 + 8 * i);
        size = kFileSizeMatrix;
    }
    return file.Write(record, static_cast<uint32_t>(size)) ? 1 : 0;
}

namespace {

// The control-point text: lines of fields separated by blanks.
class PointText {
public:
    PointText(const char* text, size_t size) : m_p(text), m_end(text + size) {}

    // Moves to the next line; false at the end of the text. A line ends at CR LF, a lone
    // LF or a lone CR.
    bool NextLine() {
        while (m_p < m_end && *m_p != '\r' && *m_p != '\n') ++m_p;
        if (m_p >= m_end) return false;
        if (*m_p == '\r') {
            ++m_p;
            if (m_p < m_end && *m_p == '\n') ++m_p;
        } else {
            ++m_p;
        }
        return true;
    }

    // The next field of the current line as a number; false when the line has no more
    // fields or the field is not a plain decimal number standing alone.
    bool Number(double& out) {
        while (m_p < m_end && IsBlank(*m_p)) ++m_p;
        const char* start = m_p;
        const char* digits = m_p;
        if (digits < m_end && (*digits == '+' || *digits == '-')) ++digits;
        const char* q = DecimalEnd(digits);
        if (q == nullptr || !EndsField(q)) return false;  // not a number, or junk glued on
        double value = 0;
        const auto res = std::from_chars(digits, q, value, std::chars_format::general);
        if (res.ec != std::errc() || res.ptr != q || !std::isfinite(value)) return false;
        out = (*start == '-') ? -value : value;
        m_p = q;
        return true;
    }

    // The number of points: a whole decimal number standing alone.
    bool Count(long& out) {
        while (m_p < m_end && IsBlank(*m_p)) ++m_p;
        const char* q = m_p;
        long value = 0;
        bool any = false;
        while (q < m_end && IsDigit(*q) && value < 1000000) value = value * 10 + (*q++ - '0'), any = true;
        if (!any || (q < m_end && !IsBlank(*q) && *q != '\r' && *q != '\n')) return false;
        out = value;
        m_p = q;
        return true;
    }

private:
    static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    const char* Digits(const char* q) const {
        while (q < m_end && IsDigit(*q)) ++q;
        return q;
    }
    bool EndsField(const char* q) const { return q >= m_end || IsBlank(*q) || *q == '\r' || *q == '\n'; }

    // The end of an unsigned decimal number starting at q: digits with an optional
    // fraction (at least one digit in all), then an optional exponent; null for none.
    const char* DecimalEnd(const char* q) const {
        const char* e = Digits(q);
        bool any = e != q;
        if (e < m_end && *e == '.') {
            const char* f = Digits(e + 1);
            any = any || f != e + 1;
            e = f;
        }
        if (!any) return nullptr;
        if (e < m_end && (*e == 'e' || *e == 'E')) {
            const char* x = e + 1;
            if (x < m_end && (*x == '+' || *x == '-')) ++x;
            if (!(x < m_end && IsDigit(*x))) return nullptr;
            e = Digits(x);
        }
        return e;
    }
    const char* m_p;
    const char* m_end;
};

unsigned char TableByte(double value) {
    if (!(value + 0.5 > 0)) return 0;
    if (value + 0.5 >= 255) return 255;
    return static_cast<unsigned char>(lumikit::imaging::AddHalfTruncate(value));
}

// One channel's table through the points (x[i], y[i]): linear between neighbours, from
// (0, 0) up to the first point, along the last segment beyond the last point. Each
// entry looks at the segment whose end is the first point at or beyond it.
void BuildChannel(const double* x, const double* y, int n, unsigned char* table) {
    int cur = 0;
    for (int j = 0; j < 256; ++j) {
        while (cur < n - 1 && j > x[cur]) ++cur;
        const double x0 = cur > 0 ? x[cur - 1] : 0.0, y0 = cur > 0 ? y[cur - 1] : 0.0;
        const double x1 = x[cur], y1 = y[cur];
        const double value = x1 == x0 ? y1 : y0 + (j - x0) * (y1 - y0) / (x1 - x0);
        table[j] = TableByte(value);
    }
}

}  // namespace

int CColorCalibrate::ReadData(CFile& file) {
    char text[kMaxDataBytes + 1];
    const uint32_t got = file.Read(text, sizeof text);
    if (got > kMaxDataBytes) return 0;  // longer than a control-point file can be
    PointText in(text, got);
    long n = 0;
    if (!in.Count(n) || n < 1 || n > kMaxPoints) return 0;
    double x[kMaxPoints], col[3][kMaxPoints];
    for (long i = 0; i < n; ++i) {
        if (!in.NextLine()) return 0;
        if (!in.Number(x[i]) || !in.Number(col[0][i]) || !in.Number(col[1][i]) || !in.Number(col[2][i]))
            return 0;
        // The input levels must rise, or no table could pass through every point.
        if (i == 0 ? x[i] < 0 : x[i] <= x[i - 1]) return 0;
    }
    unsigned char tables[3][256];
    for (int c = 0; c < 3; ++c) BuildChannel(x, col[c], static_cast<int>(n), tables[c]);
    m_Tone[1].SetTable(tables[0]);
    m_Tone[2].SetTable(tables[1]);
    m_Tone[0].SetTable(tables[1]);
    m_Tone[3].SetTable(tables[2]);
    return 1;
}

int CColorCalibrate::Reset(CDib* pDib) {
    m_pDib = pDib;
    for (int i = 1; i < 4; ++i) m_Tone[i].Reset(pDib);
    return 1;
}

int CColorCalibrate::Convert(unsigned char* pData, long nLine) const {
    if (!m_pDib || !m_pDib->GetInfoHeader() || m_pDib->GetNBit() != 24) return 0;
    if (!pData || nLine <= 0) return 1;
    for (int i = 1; i < 4; ++i)
        if (!m_Tone[i].Convert(pData, nLine)) return 0;
    if (!m_pMatrix || IsIdentity(m_pMatrix)) return 1;
    const double* m = m_pMatrix;
    const long width = m_pDib->GetWidth(), stride = m_pDib->GetLineByte();
    for (long i = 0; i < nLine; ++i) {
        unsigned char* p = pData + i * stride;
        for (long x = 0; x < width; ++x, p += 3) {
            const double r = p[2], g = p[1], b = p[0];
            p[2] = Wrap8(m[0] * r + m[1] * g + m[2] * b);
            p[1] = Wrap8(m[3] * r + m[4] * g + m[5] * b);
            p[0] = Wrap8(m[6] * r + m[7] * g + m[8] * b);
        }
    }
    return 1;
}
