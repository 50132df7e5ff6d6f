/*
 * Creates, reads, changes and writes uncompressed bottom-up bitmaps, either whole or in strips of
 * lines held in one buffer. A CDib owns a malloc'd info block (40-byte header plus colour table),
 * the line buffer and a cached logical palette, and a new image or a successfully read header
 * replaces all three. Line lengths are worked out from the header on every call, so a header must
 * exist before a buffer can be allocated or a line located. The strip methods share
 * m_nImgBlockNline, the count of valid buffer lines: reads set it and writes are limited by it.
 */
#include "lumikit/dib.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>

#include "imaging/line_bytes.h"
#include "imaging/rounding.h"
#include "lumikit/palette.h"

namespace {

constexpr uint16_t kBmpType = 0x4D42;  // "BM"
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
// Large buffers are written in pieces of this size, so no single write call is huge.
constexpr long kWriteChunk = 0x60000;
// Reads are split only where the file class's count would overflow.
constexpr long kReadChunk = 0x40000000;

// Colour-table entries a depth calls for, or -1 for a depth the toolkit does not know.
int TableColors(unsigned nBit) {
    switch (nBit) {
        case 1: return 2;
        case 4: return 16;
        case 8: return 256;
        // Zero means a known depth without a table and is distinct from -1, so callers reject
        // unknown depths by testing for a negative result.
        case 16:
        case 24:
        case 32: return 0;
        default: return -1;
    }
}

using lumikit::imaging::PadLine;
using lumikit::imaging::PixelBytes;

// Pixel width of a line given in bytes.
long WidthFromBytes(unsigned nBit, long nBytes) {
    // Division drops an incomplete pixel: 10 bytes at 24 bits give 3 pixels. At 1 and 4 bits all
    // pixels of the last byte are counted, so 3 bytes at 1 bit give 24.
    switch (nBit) {
        case 1: return nBytes * 8;
        case 4: return nBytes * 2;
        case 8: return nBytes;
        case 16: return nBytes / 2;
        case 24: return nBytes / 3;
        case 32: return nBytes / 4;
        default: return 0;
    }
}

LONG DpiToPpm(unsigned short dpi) { return static_cast<LONG>(lumikit::imaging::DpiToPpm(dpi)); }
using lumikit::imaging::PpmToDpi;

// Stops at the first failed write, so part of the data may already be in the file when false is
// returned. A count of 1000000 goes out as 393216, 393216 and 213568 bytes; a count of zero or
// less succeeds without writing.
bool WriteAll(CFile& file, const unsigned char* data, long nBytes) {
    while (nBytes > 0) {
        long chunk = std::min(nBytes, kWriteChunk);
        if (!file.Write(data, static_cast<uint32_t>(chunk))) return false;
        data += chunk;
        nBytes -= chunk;
    }
    return true;
}

// Returns the bytes actually read. A short piece is taken as the end of the data, and callers
// compare the total with what they wanted or divide it by the line length to count whole lines.
long ReadAll(CFile& file, unsigned char* data, long nBytes) {
    long done = 0;
    while (done < nBytes) {
        long chunk = std::min(nBytes - done, kReadChunk);
        uint32_t got = file.Read(data + done, static_cast<uint32_t>(chunk));
        done += got;
        if (got < chunk) break;
    }
    return done;
}

// A BMP header read from a file and checked against it, not yet owned by any CDib.
struct ParsedHead {
    BITMAPFILEHEADER fileHeader{};
    unsigned char* info = nullptr;  // malloc'd, normalised info block
    // Stays equal to bfOffBits - 14 even when a longer header has been shortened in memory, so the
    // block written back still ends where the pixels start.
    uint32_t infoSize = 0;          // bytes between the file header and the pixels
    // Bytes really allocated for info. It is at least infoSize, and larger when the file carries
    // fewer colours than the depth allows.
    uint32_t infoAlloc = 0;
    long lineByte = 0;
    long height = 0;

    ParsedHead() = default;
    // Copying is disabled because two copies would free the same block.
    ParsedHead(const ParsedHead&) = delete;
    ParsedHead& operator=(const ParsedHead&) = delete;
    ~ParsedHead() { free(info); }
    // Hands the block to the caller, who must free it; the destructor then finds a null pointer
    // and frees nothing.
    unsigned char* Release() {
        unsigned char* p = info;
        info = nullptr;
        return p;
    }
};

// Reads the file and info headers and refuses anything this class cannot represent
// faithfully: the header must lie inside the file, describe an uncompressed bottom-up
// image of a known depth and non-zero size, and the file must hold all its pixel lines.
// Every size is checked before anything is allocated from it.
bool ParseHead(CFile& file, ParsedHead& out) {
    // On success the file stands at bfOffBits, because exactly 14 + infoSize bytes have been read
    // from the start. ReadBmp depends on this and reads the pixels without seeking.
    if (file.Seek(0, CFile::begin) != 0) return false;
    BITMAPFILEHEADER fh;
    if (file.Read(&fh, kFileHeaderSize) != kFileHeaderSize) return false;
    if (fh.bfType != kBmpType) return false;
    const uint64_t fileLength = file.GetLength();
    // The upper bound also keeps the later subtraction fileLength - bfOffBits from wrapping
    // around.
    if (fh.bfOffBits < kFileHeaderSize + kInfoHeaderSize || fh.bfOffBits > fileLength) return false;
    const uint32_t infoSize = fh.bfOffBits - kFileHeaderSize;
    if (infoSize > 0xFFFF) return false;  // the info size is kept in 16 bits

    unsigned char* raw = static_cast<unsigned char*>(malloc(infoSize));
    if (!raw) return false;
    if (file.Read(raw, infoSize) != infoSize) {
        free(raw);
        return false;
    }
    BITMAPINFOHEADER bih;
    memcpy(&bih, raw, sizeof bih);
    const int colors = TableColors(bih.biBitCount);
    // biSize must not exceed infoSize, since the colour table is later measured as infoSize -
    // headerSize in unsigned arithmetic. A negative height marks a top-down image, which the line
    // positioning in this class cannot address.
    bool ok = bih.biSize >= kInfoHeaderSize && bih.biSize <= infoSize && colors >= 0 &&
              bih.biCompression == 0 && bih.biWidth > 0 && bih.biHeight > 0;
    long lineByte = 0;
    if (ok) {
        lineByte = PadLine(PixelBytes(bih.biBitCount, bih.biWidth));
        const uint64_t pixelBytes = fileLength - fh.bfOffBits;
        // Dividing avoids multiplying two numbers taken from the file, which could overflow. With
        // 1000 pixel bytes and 12-byte lines, a height of up to 83 is accepted.
        ok = uint64_t(bih.biHeight) <= pixelBytes / uint64_t(lineByte);
    }
    if (!ok) {
        free(raw);
        return false;
    }

    // The colour table always follows a 40-byte header in memory, and the block is large
    // enough for the full table of the depth even when the file carries fewer entries.
    const uint32_t infoAlloc = std::max<uint32_t>(infoSize, kInfoHeaderSize + 4u * colors);
    // The zero fill makes entries missing from the file black. An 8-bit file with 16 colours and
    // bfOffBits 118 has infoSize 104, but gets a block of 40 + 1024 = 1064 bytes.
    unsigned char* info = static_cast<unsigned char*>(calloc(infoAlloc, 1));
    if (!info) {
        free(raw);
        return false;
    }
    if (bih.biSize == kInfoHeaderSize) {
        memcpy(info, raw, infoSize);
    } else {
        // A longer header (V4, V5): keep the classic 40 bytes and move the colour table
        // behind them, so the block reads as a plain info block. The pixels stay where
        // bfOffBits says.
        const uint32_t headerSize = bih.biSize;
        bih.biSize = kInfoHeaderSize;
        memcpy(info, &bih, sizeof bih);
        uint32_t wanted =
            bih.biClrUsed != 0 && bih.biClrUsed < uint32_t(colors) ? bih.biClrUsed : uint32_t(colors);
        // Whole entries that fit between the long header and the pixels. The copy takes the
        // smaller of this and the wanted count, so it stays inside raw; at 16 bits and above the
        // wanted count is 0 and nothing is copied.
        const uint32_t present = (infoSize - headerSize) / 4;
        memcpy(info + kInfoHeaderSize, raw + headerSize, 4 * std::min(wanted, present));
    }
    free(raw);

    // The result is filled in only after every check and allocation has succeeded; from here on
    // the destructor of out is responsible for info.
    out.fileHeader = fh;
    out.info = info;
    out.infoSize = infoSize;
    out.infoAlloc = infoAlloc;
    out.lineByte = lineByte;
    out.height = bih.biHeight;
    return true;
}

}  // namespace

CDib::CDib()
    : m_bmfHeader{},
      m_lpbi(nullptr),
      m_nInfoSize(0),
      m_nBufNLine(0),
      m_lpImgBuf(nullptr),
      m_nImgBlockNline(0),
      m_lpLogPal(nullptr),
      m_nInfoAlloc(0) {}

CDib::~CDib() { FreeBuffer(); }

// Resets neither the line counts nor m_nInfoSize, so callers that go on using the object set them
// afterwards. The logical palette goes too, because it was built from the colour table being
// freed.
void CDib::FreeBuffer() {
    free(m_lpbi);
    m_lpbi = nullptr;
    m_nInfoAlloc = 0;
    free(m_lpImgBuf);
    m_lpImgBuf = nullptr;
    EraseLogPalette();
}

void CDib::EraseLogPalette() {
    free(m_lpLogPal);
    m_lpLogPal = nullptr;
}

// Checks the pointer as well as the count, so a count without a buffer is treated as no capacity.
long CDib::UsableBufNLine() const { return m_lpImgBuf ? m_nBufNLine : 0; }

// Guard for the line-positioned methods: they divide by the line length and count lines back from
// the height, and the header can be edited from outside through GetInfoHeader.
bool CDib::HasLines() const { return m_lpbi && GetLineByte() > 0 && m_lpbi->biHeight >= 0; }

// ---------------------------------------------------------------- creating an image

int CDib::NewBmp(unsigned short nBit, long nHeight, long nWidth, unsigned short xDpi, unsigned short yDpi,
                 long nLineByte, short nColor, RGBQUAD* pPalette) {
    // Arguments are checked before the old image is freed, so a refused depth or colour count
    // leaves the object unchanged, while a failed allocation leaves it empty. Only the header and
    // table are made here; AllocBuffer must follow before there are lines to fill.
    const int tableColors = TableColors(nBit);
    if (tableColors < 0 || nColor < 0) return 0;
    const uint32_t infoSize = kInfoHeaderSize + 4u * uint32_t(nColor);
    // The info size is stored in 16 bits, which limits nColor to 16373.
    if (infoSize > 0xFFFF) return 0;
    // infoSize covers the nColor entries that go to the file, while the allocation covers the full
    // table of the depth. GetRgbQuad needs the latter: 16 colours at 8 bits give 104 bytes to
    // write but 1064 allocated.
    const uint32_t infoAlloc = std::max<uint32_t>(infoSize, kInfoHeaderSize + 4u * tableColors);

    FreeBuffer();
    m_nBufNLine = 0;
    m_nImgBlockNline = 0;
    m_bmfHeader = BITMAPFILEHEADER{};
    m_nInfoSize = 0;
    m_lpbi = static_cast<BITMAPINFOHEADER*>(calloc(infoAlloc, 1));
    if (!m_lpbi) return 0;
    m_nInfoAlloc = infoAlloc;
    m_nInfoSize = static_cast<uint16_t>(infoSize);

    // Multiplied in 64 bits, since the product of two longs may not fit where long has 32 bits.
    const int64_t imageSize = int64_t(nHeight) * nLineByte;
    m_bmfHeader.bfType = kBmpType;
    m_bmfHeader.bfOffBits = kFileHeaderSize + infoSize;
    m_bmfHeader.bfSize = static_cast<DWORD>(imageSize + m_bmfHeader.bfOffBits);

    m_lpbi->biSize = kInfoHeaderSize;
    m_lpbi->biWidth = static_cast<LONG>(nWidth);
    m_lpbi->biHeight = static_cast<LONG>(nHeight);
    m_lpbi->biPlanes = 1;
    m_lpbi->biBitCount = nBit;
    m_lpbi->biCompression = 0;
    m_lpbi->biSizeImage = static_cast<DWORD>(imageSize);
    m_lpbi->biXPelsPerMeter = DpiToPpm(xDpi);
    m_lpbi->biYPelsPerMeter = DpiToPpm(yDpi);
    m_lpbi->biClrUsed = static_cast<DWORD>(nColor);
    m_lpbi->biClrImportant = 0;

    auto* table = reinterpret_cast<unsigned char*>(m_lpbi) + kInfoHeaderSize;
    if (pPalette) {
        // Copies no more than the depth can use or the block was asked to hold; remaining entries
        // stay zero from calloc.
        memcpy(table, pPalette, 4 * size_t(std::min<int>(tableColors, nColor)));
    } else {
        // Spreads the entries evenly from black to white. For 256 colours the step is 0xFFFFFF /
        // 255 = 0x010101, so entry 128 becomes 0x808080; for 16 it is 0x111111, and for 2 it is
        // 0xFFFFFF. A single colour is handled apart to avoid dividing by zero, and its entry is
        // black.
        const uint32_t step = nColor > 1 ? 0xFFFFFFu / uint32_t(nColor - 1) : 0xFFFFFFu;
        for (int i = 0; i < nColor; ++i) {
            const uint32_t v = uint32_t(i) * step;
            table[4 * i + 0] = uint8_t(v);  // blue
            table[4 * i + 1] = uint8_t(v >> 8);
            table[4 * i + 2] = uint8_t(v >> 16);
            table[4 * i + 3] = uint8_t(v >> 24);
        }
    }
    return 1;
}

int CDib::NewPixelBmp(unsigned short nBit, long nHeight, long nWidth, unsigned short xDpi,
                      unsigned short yDpi, RGBQUAD* pPalette) {
    // Takes the width in pixels and derives the line length from it. The depth is checked here as
    // well, because -1 must not be passed on as a colour count.
    const int colors = TableColors(nBit);
    if (colors < 0) return 0;
    return NewBmp(nBit, nHeight, nWidth, xDpi, yDpi, PadLine(PixelBytes(nBit, nWidth)), short(colors),
                  pPalette);
}

int CDib::NewByteBmp(unsigned short nBit, long nHeight, long nWidthBytes, unsigned short xDpi,
                     unsigned short yDpi, RGBQUAD* pPalette) {
    // Takes the width in bytes, so the pixel width stored in the header is the number of whole
    // pixels those bytes hold.
    const int colors = TableColors(nBit);
    if (colors < 0) return 0;
    return NewBmp(nBit, nHeight, WidthFromBytes(nBit, nWidthBytes), xDpi, yDpi, PadLine(nWidthBytes),
                  short(colors), pPalette);
}

int CDib::NewBmp(BITMAPINFOHEADER* pHeader) {
    // Takes only size, depth and resolution from pHeader. The colour table is not carried over:
    // the image gets the default ramp with the full colour count. The values are read before the
    // old block is freed, so pHeader may be this object's own header.
    if (!pHeader) return 0;
    const unsigned nBit = pHeader->biBitCount;
    const int colors = TableColors(nBit);
    if (colors < 0) return 0;
    return NewBmp(static_cast<unsigned short>(nBit), pHeader->biHeight, pHeader->biWidth,
                  PpmToDpi(pHeader->biXPelsPerMeter), PpmToDpi(pHeader->biYPelsPerMeter),
                  PadLine(PixelBytes(nBit, pHeader->biWidth)), short(colors), nullptr);
}

// ---------------------------------------------------------------- line buffer

int CDib::AllocBuffer(long nLine) {
    // The old buffer and both counts go first, so any failure leaves an empty but consistent
    // buffer. Previous lines are not kept, and nLine 0 serves to release the buffer.
    free(m_lpImgBuf);
    m_lpImgBuf = nullptr;
    m_nBufNLine = 0;
    m_nImgBlockNline = 0;
    if (nLine == 0) return 1;
    const long lineByte = GetLineByte();
    // Counts are stored in 32 bits, hence INT32_MAX; the division tests nLine * lineByte for
    // overflow before it is computed. Without a header lineByte is 0 and the request is refused.
    if (nLine < 0 || nLine > INT32_MAX || lineByte <= 0 || nLine > LONG_MAX / lineByte) return 0;
    const long size = nLine * lineByte;
    m_lpImgBuf = static_cast<unsigned char*>(malloc(size_t(size)));
    if (!m_lpImgBuf) return 0;
    memset(m_lpImgBuf, 0xFF, size_t(size));  // white in grey and colour images
    // All new lines count as valid at once, so a blank strip can be written without a read before
    // it.
    m_nBufNLine = m_nImgBlockNline = static_cast<int32_t>(nLine);
    return 1;
}

unsigned char* CDib::GetImgBuf() const { return m_lpImgBuf; }
long CDib::GetBufNLine() const { return m_nBufNLine; }
long CDib::GetImgBlockNline() const { return m_nImgBlockNline; }
long CDib::GetBufSize() const { return GetLineByte() * m_nBufNLine; }
long CDib::GetImgBlockSize() const { return GetLineByte() * m_nImgBlockNline; }
// Size of the whole image by its header height, independent of how many lines the buffer holds.
long CDib::GetImgsize() const { return m_lpbi ? GetLineByte() * m_lpbi->biHeight : 0; }

// ---------------------------------------------------------------- header queries

long CDib::GetWidth() const { return m_lpbi ? m_lpbi->biWidth : 0; }
long CDib::GetHeight() const { return m_lpbi ? m_lpbi->biHeight : 0; }
unsigned short CDib::GetNBit() const { return m_lpbi ? m_lpbi->biBitCount : 0; }
unsigned long CDib::GetClrUsed() const { return m_lpbi ? m_lpbi->biClrUsed : 0; }

long CDib::GetWByte() const { return m_lpbi ? PixelBytes(m_lpbi->biBitCount, m_lpbi->biWidth) : 0; }

// Length of a line as stored, padding included; every file offset and buffer size here is built on
// it, whereas GetWByte leaves the padding out.
long CDib::GetLineByte() const { return m_lpbi ? PadLine(GetWByte()) : 0; }

short CDib::GetPalNColor() const {
    if (!m_lpbi) return 0;
    // The full count for the depth, not biClrUsed, so an 8-bit image that uses 16 colours still
    // reports 256.
    const int colors = TableColors(m_lpbi->biBitCount);
    return short(colors > 0 ? colors : 0);
}

// Gives direct access to the block the object owns. The pointer becomes invalid when a new image
// is created or a header is read.
BITMAPINFOHEADER* CDib::GetInfoHeader() const { return m_lpbi; }

int CDib::GetInfoHeader(BITMAPINFOHEADER* pOut) const {
    if (!m_lpbi || !pOut) return 0;
    memcpy(pOut, m_lpbi, sizeof *pOut);
    return 1;
}

RGBQUAD* CDib::GetRgbQuad() const {
    const short colors = GetPalNColor();
    // The block is sized for the full table; checked anyway, because the header can be
    // changed through GetInfoHeader.
    if (colors == 0 || m_nInfoAlloc < kInfoHeaderSize + 4u * colors) return nullptr;
    return reinterpret_cast<RGBQUAD*>(reinterpret_cast<unsigned char*>(m_lpbi) + kInfoHeaderSize);
}

// Looks only for equal channels in each of the 256 entries, not for their order, so an inverted
// grey table also passes.
int CDib::IsGray8() const {
    if (GetNBit() != 8) return 0;
    const RGBQUAD* table = GetRgbQuad();
    if (!table) return 0;
    for (int i = 0; i < 256; ++i)
        if (table[i].rgbBlue != table[i].rgbGreen || table[i].rgbGreen != table[i].rgbRed) return 0;
    return 1;
}

// ---------------------------------------------------------------- header changes

void CDib::SetDPI(unsigned short dpi) { SetDPI(dpi, dpi); }

void CDib::SetDPI(unsigned short xDpi, unsigned short yDpi) {
    if (!m_lpbi) return;
    m_lpbi->biXPelsPerMeter = DpiToPpm(xDpi);
    m_lpbi->biYPelsPerMeter = DpiToPpm(yDpi);
}

void CDib::GetDPI(unsigned short* pxDpi, unsigned short* pyDpi) const {
    if (pxDpi) *pxDpi = m_lpbi ? PpmToDpi(m_lpbi->biXPelsPerMeter) : 0;
    if (pyDpi) *pyDpi = m_lpbi ? PpmToDpi(m_lpbi->biYPelsPerMeter) : 0;
}

void CDib::SetWidth(long nWidth) {
    if (m_lpbi) SetSize(nWidth, m_lpbi->biHeight);
}

void CDib::SetHeight(long nHeight) {
    if (m_lpbi) SetSize(m_lpbi->biWidth, nHeight);
}

void CDib::SetSize(long nWidth, long nHeight) {
    // Adjusts the header only. The width must be stored before GetLineByte is called, so that both
    // size fields follow the new line length.
    if (!m_lpbi) return;
    m_lpbi->biWidth = static_cast<LONG>(nWidth);
    m_lpbi->biHeight = static_cast<LONG>(nHeight);
    const int64_t imageSize = int64_t(m_lpbi->biHeight) * GetLineByte();
    m_lpbi->biSizeImage = static_cast<DWORD>(imageSize);
    m_bmfHeader.bfSize = static_cast<DWORD>(kFileHeaderSize + m_nInfoSize + imageSize);
}

void CDib::SetPalette(RGBQUAD* pPalette) {
    // The cached logical palette would no longer match the new table. pPalette must supply the
    // full count for the depth (2, 16 or 256 entries); null leaves the table as it is.
    EraseLogPalette();
    RGBQUAD* table = GetRgbQuad();
    if (pPalette && table) memcpy(table, pPalette, 4 * size_t(GetPalNColor()));
}

// ---------------------------------------------------------------- palettes

LOGPALETTE* CDib::GetLogPalette(int bRenew) {
    // The result is cached and stays owned by the object. After changing colours through
    // GetRgbQuad, pass a non-zero bRenew, or the earlier palette is returned.
    if (bRenew) EraseLogPalette();
    if (m_lpLogPal) return m_lpLogPal;
    const RGBQUAD* table = GetRgbQuad();
    const int colors = GetPalNColor();
    if (!table || colors == 0) return nullptr;
    // LOGPALETTE already contains one entry, so only colors - 1 more are added.
    auto* pal = static_cast<LOGPALETTE*>(malloc(sizeof(LOGPALETTE) + (colors - 1) * sizeof(PALETTEENTRY)));
    if (!pal) return nullptr;
    pal->palVersion = 0x300;
    pal->palNumEntries = static_cast<WORD>(colors);
    // Copied field by field because the two structures order their channels differently: RGBQUAD
    // starts with blue, PALETTEENTRY with red.
    for (int i = 0; i < colors; ++i) {
        pal->palPalEntry[i].peRed = table[i].rgbRed;
        pal->palPalEntry[i].peGreen = table[i].rgbGreen;
        pal->palPalEntry[i].peBlue = table[i].rgbBlue;
        pal->palPalEntry[i].peFlags = table[i].rgbReserved;
    }
    m_lpLogPal = pal;
    return pal;
}

HPALETTE CDib::CreatePalette() {
    LOGPALETTE* pal = GetLogPalette(0);
    return pal ? LK_CreatePalette(pal) : nullptr;
}

// ---------------------------------------------------------------- whole-file operations

int CDib::WriteBmpHead(CFile& file) {
    // Writes m_nInfoSize bytes, not the whole allocation, which leaves the file at bfOffBits,
    // ready for the pixel lines.
    if (!m_lpbi) return 0;
    if (file.Seek(0, CFile::begin) != 0) return 0;
    if (!file.Write(&m_bmfHeader, kFileHeaderSize)) return 0;
    return file.Write(m_lpbi, m_nInfoSize) ? 1 : 0;
}

int CDib::ReadBmpHead(CFile& file) {
    ParsedHead head;
    if (!ParseHead(file, head)) return 0;
    // The line buffer is dropped together with the old header, so AllocBuffer has to be called
    // before strips can be read. A refused file returns earlier and leaves the object untouched.
    FreeBuffer();
    m_bmfHeader = head.fileHeader;
    m_nInfoAlloc = head.infoAlloc;
    m_lpbi = reinterpret_cast<BITMAPINFOHEADER*>(head.Release());
    m_nInfoSize = static_cast<uint16_t>(head.infoSize);
    m_nBufNLine = 0;
    m_nImgBlockNline = 0;
    return 1;
}

int CDib::WriteBmp(CFile& file) {
    if (!WriteBmpHead(file)) return 0;
    // Only the valid lines of the buffer follow the header, so it must hold the whole image for a
    // complete file. With no lines, writing the header alone counts as success.
    const long lines = std::min<long>(m_nImgBlockNline, UsableBufNLine());
    if (lines <= 0) return 1;
    return WriteAll(file, m_lpImgBuf, lines * GetLineByte()) ? 1 : 0;
}

int CDib::ReadBmp(CFile& file) {
    // Everything is read and checked before the object changes, so a refused or
    // unreadable file leaves the image as it was.
    ParsedHead head;
    if (!ParseHead(file, head)) return 0;
    const long size = head.height * head.lineByte;  // checked against the file length
    auto* lines = static_cast<unsigned char*>(malloc(size_t(size)));
    if (!lines) return 0;
    if (ReadAll(file, lines, size) != size) {
        free(lines);
        return 0;
    }
    FreeBuffer();
    m_bmfHeader = head.fileHeader;
    m_nInfoAlloc = head.infoAlloc;
    m_lpbi = reinterpret_cast<BITMAPINFOHEADER*>(head.Release());
    // The cast loses nothing, because ParseHead refuses an info size above 0xFFFF.
    m_nInfoSize = static_cast<uint16_t>(head.infoSize);
    m_lpImgBuf = lines;
    m_nBufNLine = m_nImgBlockNline = static_cast<int32_t>(head.height);
    return 1;
}

// ---------------------------------------------------------------- line-positioned operations

int CDib::LineMoveHome(CFile& file) { return LineMoveTo(file, 0); }

// The bottom line is stored first, so the end of the image is the start of the pixel data.
int CDib::LineMoveEnd(CFile& file) {
    if (!HasLines()) return 0;
    return file.Seek(m_bmfHeader.bfOffBits, CFile::begin) >= 0 ? 1 : 0;
}

int CDib::LineMoveTo(CFile& file, long nLine) {
    if (!HasLines()) return 0;
    const int64_t offset =
        int64_t(m_bmfHeader.bfOffBits) + (int64_t(m_lpbi->biHeight) - nLine) * GetLineByte();
    return file.Seek(offset, CFile::begin) >= 0 ? 1 : 0;
}

int CDib::LineMove(CFile& file, long nLine) {
    if (!HasLines()) return 0;
    // Negated because a positive nLine moves down the image, towards the start of the file.
    return file.Seek(-int64_t(nLine) * GetLineByte(), CFile::current) >= 0 ? 1 : 0;
}

long CDib::GetLinePosition(CFile& file) const {
    if (!HasLines()) return 0;
    const int64_t pos = int64_t(file.GetPosition());
    // The inverse of LineMoveTo: position 894 in that example gives 100 - 840 / 12 = 30.
    return long(m_lpbi->biHeight - (pos - int64_t(m_bmfHeader.bfOffBits)) / GetLineByte());
}

long CDib::ReadImageBlock(CFile& file, long nStart, long nLine) {
    if (!HasLines()) return 0;
    const long lineByte = GetLineByte();
    const long height = m_lpbi->biHeight;
    const long capacity = UsableBufNLine();
    // Zero, a negative count or one beyond the buffer means as many lines as the buffer holds.
    long n = (nLine <= 0 || nLine >= capacity) ? capacity : nLine;
    // Only lines of the image are read: a block reaching below the bottom line is cut
    // there rather than filled from the bytes in front of the pixel data.
    n = (nStart < 0 || nStart >= height) ? 0 : std::min(n, height - nStart);
    // Cleared before anything can fail, so a failed read does not leave old lines marked as valid.
    m_nImgBlockNline = 0;
    if (n <= 0) return 0;
    const int64_t offset = int64_t(m_bmfHeader.bfOffBits) + int64_t(height - n - nStart) * lineByte;
    if (file.Seek(offset, CFile::begin) < 0) return 0;
    // The division drops a line that was only partly read. After a short read the missing lines
    // are the upper ones of the block.
    m_nImgBlockNline = static_cast<int32_t>(ReadAll(file, m_lpImgBuf, n * lineByte) / lineByte);
    return m_nImgBlockNline;
}

long CDib::WriteImageBlock(CFile& file, long nStart, long nLine) {
    if (!HasLines()) return 0;
    const long lineByte = GetLineByte();
    const long height = m_lpbi->biHeight;
    // Limited to lines a read or AllocBuffer has made valid. Writing takes them from the start of
    // the buffer, so a smaller nLine uses the lowest lines of the block.
    const long valid = std::min<long>(m_nImgBlockNline, UsableBufNLine());
    long n = (nLine <= 0 || nLine >= valid) ? valid : nLine;
    // Never write outside the pixel data (into the header in front of it).
    n = (nStart < 0 || nStart >= height) ? 0 : std::min(n, height - nStart);
    if (n <= 0) return 0;
    const int64_t offset = int64_t(m_bmfHeader.bfOffBits) + int64_t(height - n - nStart) * lineByte;
    if (file.Seek(offset, CFile::begin) < 0) return 0;
    // Returns 0 if any piece fails, even though earlier pieces may already have reached the file.
    return WriteAll(file, m_lpImgBuf, n * lineByte) ? n : 0;
}

long CDib::ReadLine(CFile& file, long nLine, short nStep) {
    if (!HasLines()) return 0;
    // Works from the current file position, as set by LineMoveTo or left by the previous call, and
    // keeps one line out of every nStep.
    m_nImgBlockNline = 0;
    if (nStep < 1) return 0;
    const long lineByte = GetLineByte();
    const long capacity = UsableBufNLine();
    const long n = (nLine <= 0 || nLine >= capacity) ? capacity : nLine;
    const int64_t pos = int64_t(file.GetPosition());
    const int64_t offBits = m_bmfHeader.bfOffBits;
    const int64_t below = pos > offBits ? (pos - offBits) / lineByte : 0;
    // Only complete groups of nStep lines are taken. With 70 lines below the position, nStep 3 and
    // room for 20 lines, count is min(20, 23) = 20 and the block spans 60 lines.
    const long count = long(std::min<int64_t>(n, below / nStep));
    if (count <= 0) return 0;

    // The block spans nStep * count lines below the position; in file order it starts
    // with its bottom line, so the first line of every group read is the group's bottom.
    const int64_t start = pos - int64_t(nStep) * count * lineByte;
    if (file.Seek(start, CFile::begin) < 0) return 0;
    if (nStep == 1) {
        m_nImgBlockNline = static_cast<int32_t>(ReadAll(file, m_lpImgBuf, count * lineByte) / lineByte);
    } else {
        long done = 0;
        for (; done < count; ++done) {
            if (ReadAll(file, m_lpImgBuf + done * lineByte, lineByte) != lineByte) break;
            // Skips the other nStep - 1 lines of the group, except after the last line, where
            // nothing more is read. If the seek fails, the line just read still counts, and since
            // break bypasses the loop's increment, done is raised by hand.
            if (done + 1 < count && file.Seek(int64_t(nStep - 1) * lineByte, CFile::current) < 0) {
                ++done;
                break;
            }
        }
        m_nImgBlockNline = static_cast<int32_t>(done);
    }
    // Stand before the line that follows the block, so the next call continues downward.
    file.Seek(start, CFile::begin);
    return m_nImgBlockNline;
}

// Counterpart of ReadLine for consecutive strips: the block is placed directly below the current
// position, and the file is left at its lower edge. Starting at 1254 with 20 lines of 12 bytes,
// the first call writes from 1014 and the next from 774.
long CDib::WriteLine(CFile& file, long nLine) {
    if (!HasLines()) return 0;
    const long lineByte = GetLineByte();
    const long valid = std::min<long>(m_nImgBlockNline, UsableBufNLine());
    long n = (nLine <= 0 || nLine >= valid) ? valid : nLine;
    const int64_t pos = int64_t(file.GetPosition());
    const int64_t offBits = m_bmfHeader.bfOffBits;
    // Never write in front of the pixel data.
    const int64_t below = pos > offBits ? (pos - offBits) / lineByte : 0;
    n = long(std::min<int64_t>(n, below));
    if (n <= 0) return 0;
    const int64_t start = pos - int64_t(n) * lineByte;
    if (file.Seek(start, CFile::begin) < 0) return 0;
    const bool ok = WriteAll(file, m_lpImgBuf, n * lineByte);
    // Writing has moved the file back up to the old position, so it must return to start, or the
    // next strip would overwrite this one.
    file.Seek(start, CFile::begin);
    return ok ? n : 0;
}
