// Display names of the numbered scan options. Each Enum_ function fills a buffer with the
// option's names as NUL-terminated strings followed by an empty one (the number of a name
// is its position from 0); the Find_ functions translate between a name and its number.
#pragma once

#include "lumikit/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Enum_: with a buffer, fills it and returns the number of names; without one, returns
// -1 (Enum_Filter and Enum_HTPattern return their mask and pattern counts, 6 and 12).
// Find_...ID: the number of the first name equal to pszName ignoring case, -1 if none.
// Find_...Name: copies the name with number nID (an nID of 0 or less gives the first
// name; an empty string past the end of the list).

LUMIKIT_API short Enum_CommMode(char* pBuf);
LUMIKIT_API short Find_CommModeID(const char* pszName);
LUMIKIT_API void Find_CommModeName(short nID, char* pszName);

LUMIKIT_API short Enum_ScannerType(char* pBuf);
LUMIKIT_API short Find_ScannerTypeID(const char* pszName);
LUMIKIT_API void Find_ScannerTypeName(short nID, char* pszName);

LUMIKIT_API short Enum_Attachment(char* pBuf);
LUMIKIT_API short Find_AttachmentID(const char* pszName);
LUMIKIT_API void Find_AttachmentName(short nID, char* pszName);

LUMIKIT_API short Enum_ScanMode(char* pBuf);
LUMIKIT_API short Find_ScanModeID(const char* pszName);
LUMIKIT_API void Find_ScanModeName(short nID, char* pszName);

LUMIKIT_API short Enum_ScanQuality(char* pBuf);
LUMIKIT_API short Find_ScanQualityID(const char* pszName);
LUMIKIT_API void Find_ScanQualityName(short nID, char* pszName);

LUMIKIT_API short Enum_ImgChannel(char* pBuf);
LUMIKIT_API short Find_ImgChannelID(const char* pszName);
LUMIKIT_API void Find_ImgChannelName(short nID, char* pszName);

LUMIKIT_API short Enum_Filter(char* pBuf);
LUMIKIT_API short Find_FilterID(const char* pszName);
LUMIKIT_API void Find_FilterName(short nID, char* pszName);

LUMIKIT_API short Enum_HTPattern(char* pBuf);
LUMIKIT_API short Find_HTPatternID(const char* pszName);
LUMIKIT_API void Find_HTPatternName(short nID, char* pszName);

#ifdef __cplusplus
}
#endif
