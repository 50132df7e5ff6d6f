// The transport: the LM9831 register protocol over the scanner's raw bulk pipes.
//
// Register arguments use their low 8 bits; increment flags test their low 8 bits
// (non-zero: the register number advances with every byte, for register blocks; zero:
// every byte goes to or comes from the same register, for data ports). Results are 1
// for success and 0 for failure unless noted. Every transfer holds the device lock
// (2,000 ms time-out) for its whole duration; nothing stays locked between calls.
#pragma once

#include "lumikit/export.h"

#ifdef __cplusplus
namespace lumikit::transport {
class Device;
}
// An open scanner: a device of the transport's device seam.
typedef lumikit::transport::Device IStiDevice;
extern "C" {
#else
// An open scanner; opaque to C callers.
typedef struct IStiDevice IStiDevice;
#endif

// Finds the first attached scanner the driver accepts and opens it. 1 when a device
// is open afterwards (also at once when one is already set), else 0.
LUMIKIT_API int SC_Open(void);
// Releases the device and the device service if the transport opened them; a device
// handed in with SC_SetSTIHandle stays set. Always 1.
LUMIKIT_API int SC_Close(void);

// Reads one byte from a data port register.
LUMIKIT_API int SC_RegIn(int nReg, unsigned char* pValue);
// Reads `nLen` bytes; 0 for a zero length, a failure or a read that delivers nothing.
// On failure the buffer holds what arrived before it, and the device is reset.
LUMIKIT_API int SC_BulkIn(int nReg, unsigned char* pBuf, unsigned int nLen, int bInc);
// Writes `nLen` bytes; a zero length sends nothing and succeeds. On failure the
// device is reset.
LUMIKIT_API int SC_BulkOut(int nReg, const unsigned char* pBuf, unsigned int nLen, int bInc);
// Resets the device.
LUMIKIT_API int SC_Reset(void);

// Uses an already open device from now on; the caller keeps ownership. Always 1.
LUMIKIT_API int SC_SetSTIHandle(IStiDevice* pDevice);
// Forgets the current device. A device the transport opened itself is released,
// since nobody else holds it; a handed-in device is left alone. Always 1.
LUMIKIT_API int SC_ClearSTIHandle(void);

// Data port block read and write: `nLen` on success, 0 on failure.
LUMIKIT_API unsigned int SC_CmdRead(int nReg, unsigned char* pBuf, unsigned int nLen);
LUMIKIT_API unsigned int SC_CmdWrite(int nReg, const unsigned char* pBuf, unsigned int nLen);
// Reads one byte from a register. There is no failure result: a failed read answers
// the low byte of `nReg`.
LUMIKIT_API unsigned char SC_CmdRead1(int nReg);
// Writes one byte to a data port register (two names, one function).
LUMIKIT_API int SC_RegOut(int nReg, unsigned char nValue);
LUMIKIT_API int SC_CmdWrite1(int nReg, unsigned char nValue);

// Kept for the interface; they do nothing (three names, one function).
LUMIKIT_API void SC_Beep(int nArg1, int nArg2);
LUMIKIT_API void SC_SetBase(int nArg1, int nArg2);
LUMIKIT_API void SC_SetMode(int nArg1, int nArg2);
// Kept for the interface; they answer 0.
LUMIKIT_API unsigned short SC_CmdRead2(void);
LUMIKIT_API unsigned char SC_Cmd2Read(void);
LUMIKIT_API int SC_Cmd2Write(void);

#ifdef __cplusplus
}
#endif
