// The RGB correction of true-colour lines.
#include "service/rgb_correct.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "service/service_state.h"

namespace lumikit::service {

namespace {

constexpr int32_t kUnit = 4096;          // matrix coefficient standing for 1.0
constexpr int32_t kSaturate = 0x400000;  // 13-bit curve index << 9
constexpr int kOutShift = 9;

// 32-bit two's-complement products and sums, as the correction has always computed
// them; a file with absurd numbers wraps instead of invoking undefined behaviour.
inline int32_t Mul32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t Add32(int32_t a, int32_t b, int32_t c) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b) +
                                static_cast<uint32_t>(c));
}

inline unsigned char OutByte(const unsigned char* out, int32_t v) {
    if (v <= 0) return 0;
    if (v >= kSaturate) return 255;
    return out[v >> kOutShift];
}

// Whitespace-separated words of a text file, read one at a time.
class WordReader {
public:
    explicit WordReader(std::FILE* f) : m_file(f) {}

    // The next word into `word` (cut to its capacity, the rest skipped); false at the end.
    bool Next(char* word, size_t capacity, size_t& length) {
        int c;
        do {
            c = std::getc(m_file);
        } while (c != EOF && IsSpace(c));
        if (c == EOF) return false;
        length = 0;
        bool cut = false;
        for (; c != EOF && !IsSpace(c); c = std::getc(m_file)) {
            if (length + 1 < capacity)
                word[length++] = static_cast<char>(c);
            else
                cut = true;
        }
        word[length] = '\0';
        if (cut) length = capacity;  // marks a word too long to be a number
        return true;
    }

private:
    static bool IsSpace(int c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }
    std::FILE* m_file;
};

// A word that is a finite decimal number and nothing else (single precision, as the
// file has always been read).
bool ParseNumber(const char* word, size_t length, float& out) {
    const char* p = word;
    const char* end = word + length;
    if (p < end && *p == '+') ++p;
    if (p == end) return false;
    const auto res = std::from_chars(p, end, out, std::chars_format::general);
    return res.ec == std::errc() && res.ptr == end && std::isfinite(out);
}

// number x scale truncated toward zero, when it fits a 32-bit table entry.
bool ScaledEntry(float number, float scale, int32_t& out) {
    const float v = number * scale;
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

CRGBCorrect::~CRGBCorrect() { delete[] m_pBlock; }

bool CRGBCorrect::Allocate() {
    if (m_pBlock != nullptr) return true;
    constexpr size_t kTable = 256 * sizeof(int32_t);
    m_pBlock = new (std::nothrow) unsigned char[kOutEntries + 3 * kTable];
    if (m_pBlock == nullptr) return false;
    m_pOutTable = m_pBlock;
    // The curve is 8,192 bytes, so the int32 tables after it stay aligned.
    m_pRedIn = reinterpret_cast<int32_t*>(m_pBlock + kOutEntries);
    m_pGreenIn = m_pRedIn + 256;
    m_pBlueIn = m_pGreenIn + 256;
    return true;
}

const int32_t* CRGBCorrect::InTable(int channel) const {
    switch (channel) {
        case 0: return m_pRedIn;
        case 1: return m_pGreenIn;
        case 2: return m_pBlueIn;
        default: return nullptr;
    }
}

void CRGBCorrect::Init() {
    if (!Allocate()) return;
    for (int32_t i = 0; i < 256; ++i) m_pRedIn[i] = m_pGreenIn[i] = m_pBlueIn[i] = 4 * i;
    for (int k = 0; k < 9; ++k) m_nMatrix[k] = (k % 4 == 0) ? kUnit : 0;
    m_bIdentity = 1;
    SetOutput(1.0, 1.0);
}

int CRGBCorrect::SetOutput(double dGamma, double dHighlight) {
    m_dGamma = dGamma;
    m_dHighlight = dHighlight;
    if (!Allocate()) return 1;
    const double exponent = 1.0 / dGamma;
    double x = 0.0;
    for (int i = 0; i < kOutEntries; ++i, x += 1.0 / 8191) {
        const double e = x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);
        const double v = std::trunc(std::pow(e, exponent) * dHighlight * 255);
        // Compared as doubles first: an odd gamma or highlight (0, negative) gives an
        // infinite or undefined value that must not reach an integer conversion.
        m_pOutTable[i] = !(v < 255.0) ? 255 : (v > 0.0 ? static_cast<unsigned char>(v) : 0);
    }
    RebuildLookup();
    return 1;
}

void CRGBCorrect::CheckIdentity() {
    if (!Allocate()) {
        m_bIdentity = 1;
        return;
    }
    int identity = 1;
    for (int k = 0; k < 9; ++k) {
        if (m_nMatrix[k] != ((k % 4 == 0) ? kUnit : 0)) identity = 0;
    }
    m_bIdentity = identity;
    RebuildLookup();
}

int CRGBCorrect::ReadFile(const char* pszPath) {
    if (pszPath == nullptr || !Allocate()) return 0;
    std::FILE* f = std::fopen(pszPath, "r");
    if (f == nullptr) return 0;
    // Everything is read into a copy first: a short file, or one whose numbers do not
    // read, keeps the tables that were there.
    int32_t tables[3][256];
    int32_t matrix[9];
    WordReader reader(f);
    char label[32];
    char word[64];
    bool ok = true;
    for (int n = 0; ok && n < kPairs; ++n) {
        size_t labelLength = 0, wordLength = 0;
        float number = 0;
        ok = reader.Next(label, sizeof label, labelLength) && reader.Next(word, sizeof word, wordLength) &&
             ParseNumber(word, wordLength, number);
        if (!ok) break;
        if (n < 3 * 256)
            ok = ScaledEntry(number, 4.0f, tables[n / 256][n % 256]);
        else
            ok = ScaledEntry(number, 1048576.0f, matrix[n - 3 * 256]);
    }
    std::fclose(f);
    if (!ok) return 0;
    std::memcpy(m_pRedIn, tables[0], sizeof tables[0]);
    std::memcpy(m_pGreenIn, tables[1], sizeof tables[1]);
    std::memcpy(m_pBlueIn, tables[2], sizeof tables[2]);
    std::memcpy(m_nMatrix, matrix, sizeof matrix);
    CheckIdentity();
    return 1;
}

void CRGBCorrect::RebuildLookup() {
    if (m_pBlock == nullptr) return;
    const int32_t* in[3] = {m_pRedIn, m_pGreenIn, m_pBlueIn};
    for (int s = 0; s < 256; ++s) {
        for (int c = 0; c < 3; ++c) m_direct[c][s] = OutByte(m_pOutTable, Mul32(in[c][s], kUnit));
        for (int k = 0; k < 9; ++k) m_nProduct[k][s] = Mul32(m_nMatrix[k], in[k % 3][s]);
    }
}

int CRGBCorrect::Convert(unsigned char* pBuf, long nLine) const {
    if (pBuf == nullptr || m_pBlock == nullptr || m_pDib == nullptr || m_pDib->GetNBit() != 24) return 1;
    const long width = m_pDib->GetWidth();
    const long stride = m_pDib->GetLineByte();
    for (long y = 0; y < nLine; ++y) {
        unsigned char* p = pBuf + y * stride;
        unsigned char* const end = p + 3 * width;
        if (m_bIdentity) {
            for (; p < end; p += 3) {
                p[0] = m_direct[2][p[0]];
                p[1] = m_direct[1][p[1]];
                p[2] = m_direct[0][p[2]];
            }
            continue;
        }
        for (; p < end; p += 3) {
            const unsigned b = p[0], g = p[1], r = p[2];
            const int32_t red = Add32(m_nProduct[0][r], m_nProduct[1][g], m_nProduct[2][b]);
            const int32_t green = Add32(m_nProduct[3][r], m_nProduct[4][g], m_nProduct[5][b]);
            const int32_t blue = Add32(m_nProduct[6][r], m_nProduct[7][g], m_nProduct[8][b]);
            p[0] = OutByte(m_pOutTable, blue);
            p[1] = OutByte(m_pOutTable, green);
            p[2] = OutByte(m_pOutTable, red);
        }
    }
    return 1;
}

}  // namespace lumikit::service
