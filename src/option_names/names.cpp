// The option name lists. The texts come from the string library (localised there), except
// the scan-quality list, which is the same in every language.
#include "lumikit/names.h"

#include <strings.h>

#include <cstring>

#include "lumikit/halftone.h"
#include "lumikit/spatial.h"
#include "lumitext/lumitext.h"

namespace {

constexpr const char* kScanQualityList = "None;Lossless(Q0);Lossy Q1;Lossy Q2;Lossy Q3;Lossy Q4;Q5;Q6;Q7;;";
// The buffer the Find_ functions fill; a list that does not fit is cut at a name boundary.
constexpr size_t kFindBuffer = 256;

// Turns a ";"-separated text in place into NUL-terminated names ended by an empty one and
// returns the number of names.
short Split(char* buf) {
    for (char* p = std::strchr(buf, ';'); p != nullptr; p = std::strchr(p + 1, ';')) *p = '\0';
    short count = 0;
    for (const char* p = buf; *p != '\0'; p += std::strlen(p) + 1) ++count;
    return count;
}

// Fills a buffer of `size` bytes (0: the caller promised room for the whole list).
short FillList(char* buf, size_t size, const char* text) {
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    if (size != 0 && length + 2 > size) length = size - 2;
    std::memcpy(buf, text, length);
    buf[length] = '\0';
    if (size != 0) buf[length + 1] = '\0';  // a cut list still ends with an empty name
    if (length == 0) return 0;
    return Split(buf);
}

using Filler = short (*)(char* buf, size_t size);

short FindID(Filler fill, const char* pszName) {
    if (pszName == nullptr) return -1;
    char buf[kFindBuffer];
    fill(buf, sizeof(buf));
    short id = 0;
    for (const char* p = buf; p < buf + sizeof(buf) && *p != '\0'; p += std::strlen(p) + 1, ++id) {
        if (strcasecmp(p, pszName) == 0) return id;
    }
    return -1;
}

void FindName(Filler fill, short nID, char* pszName) {
    if (pszName == nullptr) return;
    char buf[kFindBuffer];
    fill(buf, sizeof(buf));
    const char* p = buf;
    for (short i = 0; i < nID && *p != '\0'; ++i) p += std::strlen(p) + 1;
    std::strcpy(pszName, p);
}

short FillString(unsigned id, char* buf, size_t size) { return FillList(buf, size, STR_LoadString(id)); }

short FillCommMode(char* buf, size_t size) { return FillString(3001, buf, size); }
short FillScannerType(char* buf, size_t size) { return FillString(3002, buf, size); }
short FillAttachment(char* buf, size_t size) { return FillString(3003, buf, size); }
short FillScanMode(char* buf, size_t size) { return FillString(3004, buf, size); }
short FillScanQuality(char* buf, size_t size) { return FillList(buf, size, kScanQualityList); }
short FillImgChannel(char* buf, size_t size) { return FillString(3005, buf, size); }

short FillFilter(char* buf, size_t size) {
    // The class list first: the localised text replaces it name for name.
    CSpatialFilter::EnumMasks(buf);
    FillString(3006, buf, size);
    return CSpatialFilter::EnumMasks(nullptr);
}

short FillHTPattern(char* buf, size_t size) {
    CHalftone::EnumPattern(buf);
    FillString(3007, buf, size);
    return CHalftone::EnumPattern(nullptr);
}

short Enum(Filler fill, char* pBuf) { return pBuf != nullptr ? fill(pBuf, 0) : -1; }

}  // namespace

extern "C" {

short Enum_CommMode(char* pBuf) { return Enum(FillCommMode, pBuf); }
short Find_CommModeID(const char* pszName) { return FindID(FillCommMode, pszName); }
void Find_CommModeName(short nID, char* pszName) { FindName(FillCommMode, nID, pszName); }

short Enum_ScannerType(char* pBuf) { return Enum(FillScannerType, pBuf); }
short Find_ScannerTypeID(const char* pszName) { return FindID(FillScannerType, pszName); }
void Find_ScannerTypeName(short nID, char* pszName) { FindName(FillScannerType, nID, pszName); }

short Enum_Attachment(char* pBuf) { return Enum(FillAttachment, pBuf); }
short Find_AttachmentID(const char* pszName) { return FindID(FillAttachment, pszName); }
void Find_AttachmentName(short nID, char* pszName) { FindName(FillAttachment, nID, pszName); }

short Enum_ScanMode(char* pBuf) { return Enum(FillScanMode, pBuf); }
short Find_ScanModeID(const char* pszName) { return FindID(FillScanMode, pszName); }
void Find_ScanModeName(short nID, char* pszName) { FindName(FillScanMode, nID, pszName); }

short Enum_ScanQuality(char* pBuf) { return Enum(FillScanQuality, pBuf); }
short Find_ScanQualityID(const char* pszName) { return FindID(FillScanQuality, pszName); }
void Find_ScanQualityName(short nID, char* pszName) { FindName(FillScanQuality, nID, pszName); }

short Enum_ImgChannel(char* pBuf) { return Enum(FillImgChannel, pBuf); }
short Find_ImgChannelID(const char* pszName) { return FindID(FillImgChannel, pszName); }
void Find_ImgChannelName(short nID, char* pszName) { FindName(FillImgChannel, nID, pszName); }

short Enum_Filter(char* pBuf) {
    return pBuf != nullptr ? FillFilter(pBuf, 0) : CSpatialFilter::EnumMasks(nullptr);
}
short Find_FilterID(const char* pszName) { return FindID(FillFilter, pszName); }
void Find_FilterName(short nID, char* pszName) { FindName(FillFilter, nID, pszName); }

short Enum_HTPattern(char* pBuf) {
    return pBuf != nullptr ? FillHTPattern(pBuf, 0) : CHalftone::EnumPattern(nullptr);
}
short Find_HTPatternID(const char* pszName) { return FindID(FillHTPattern, pszName); }
void Find_HTPatternName(short nID, char* pszName) { FindName(FillHTPattern, nID, pszName); }

}  // extern "C"
