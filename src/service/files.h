// Scan and preview to BMP files: the block size the file writers read the scan in.
#pragma once

namespace lumikit::service {

inline constexpr unsigned long kDefaultBufBytes = 0x100000;
inline constexpr unsigned short kMaxBlockLines = 30000;

// Lines of `nLineByte` bytes a buffer of `nBufBytes` holds (0: the default of 1 MiB),
// at most 30,000 and at least one: a buffer too small for one line still scans.
unsigned short LinesPerBlock(unsigned long nBufBytes, long nLineByte);

}  // namespace lumikit::service
