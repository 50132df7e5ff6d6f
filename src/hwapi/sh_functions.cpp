// The SH_ functions: connection management, the port lock, the error code, where the
// library's settings file lies, and the operations of the one scanner object. Each
// forwarding function answers a fixed value without touching the scanner while none
// is connected; results that the device gives as 16-bit values are widened with their
// sign (or without, where the value is unsigned). No exception leaves the library.
#include <cstring>
#include <new>
#include <string>

#include "engine/log.h"
#include "engine/settings.h"
#include "hwapi/device_manager.h"
#include "lumikit/hwapi.h"
#include "lumikit/transport.h"
#include "platform/message_sink.h"
#include "platform/named_lock.h"

using lumikit::engine::CLM9831;
using lumikit::hwapi::CDeviceManager;
using lumikit::hwapi::DeviceManager;

namespace {

// Runs `body`, turning any escaping exception into `failure`.
template <class Body>
auto Guarded(Body body, decltype(body()) failure) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        // The exception is dropped without a log entry. Under Forward the caller gets the same
        // value as for a scanner that is not connected, so the two cases look alike from outside.
        return failure;
    }
}

// The forwarding rule: `notConnected` without a connected scanner, else the device's
// answer.
template <class Op>
int Forward(int notConnected, Op op) {
    return Guarded(
        [&]() -> int {
            CDeviceManager& m = DeviceManager();
            if (!m.Connected()) return notConnected;
            // Connected() has already checked the device pointer, so the dereference holds. The
            // cast keeps the sign of what the operation returns: a 16-bit -1 arrives as -1, an
            // unsigned 65535 as 65535.
            return static_cast<int>(op(*m.Device()));
        },
        notConnected);
}

}  // namespace

extern "C" {

// ---- connection ----

LUMIKIT_API int SH_ConnectScanner2(int nMode, int nBase, int bHome) {
    return Guarded(
        [&]() -> int {
            // Without a connected scanner SH_ChangeScannerComm answers 0, so an object that was
            // merely probed is dropped too and ConnectDevice builds a new one. When a connected
            // scanner accepts the mode, its object is kept and connected again; nBase then plays
            // no part, because ConnectDevice uses it just for creating an object.
            CDeviceManager& m = DeviceManager();
            // A scanner that no longer answers (or a mode it does not take) is
            // dropped, so the connection starts from a fresh device object.
            if (!SH_ChangeScannerComm(nMode)) m.Disconnect();
            if (m.ConnectDevice(nMode, nBase, bHome)) return 1;
            // ConnectDevice can leave an unconnected object behind after a failure. It has already
            // copied the reason to m_nConnectErr, so dropping the object here still lets
            // SH_GetErrCode report it.
            m.Disconnect();
            return 0;
        },
        0);
}

LUMIKIT_API int SH_ConnectScanner(int nMode, int bHome) { return SH_ConnectScanner2(nMode, 0, bHome); }

LUMIKIT_API int SH_ConnectScannerAuto(void) {
    return Guarded(
        [&]() -> int {
            CDeviceManager& m = DeviceManager();
            // Tests for an object, not for a connection, so the mode and base of a scanner found
            // by SH_IsScannerOn are tried first.
            if (m.Device() != nullptr) {
                CLM9831& d = *m.Device();
                // Mode and base are read out before the call starts. The call may destroy the
                // object behind d, so d must not be used after it.
                if (SH_ConnectScanner2(d.GetConnectionMode(), d.GetConnectionBase(), 1)) return 1;
            }
            // If the attempt above failed, it has removed the object, so this one starts afresh
            // with mode 0 and base 0.
            return SH_ConnectScanner2(0, 0, 1);
        },
        0);
}

LUMIKIT_API int SH_IsScannerOn(void) {
    return Guarded(
        [&]() -> int {
            CDeviceManager& m = DeviceManager();
            if (m.Device() != nullptr) {
                CLM9831& d = *m.Device();
                if (d.IsScannerOn(d.GetConnectionMode(), d.GetConnectionBase())) return 1;
            }
            // Building a new object destroys the old one and clears the connected flag. A 1 from
            // here therefore means that a scanner answered, not that it is connected: the
            // forwarding functions keep giving their fixed values until a connect call succeeds.
            return m.CreateDevice(0, 0);
        },
        0);
}

LUMIKIT_API int SH_GetScanPort(int nTimeout) {
    return Guarded(
        [&]() -> int {
            // The lock is taken before the scanner is touched and stays held on success, until
            // SH_ReleaseScanPort gives it back.
            auto& lock = lumikit::hwapi::PortLock();
            // A negative time-out is the "wait for ever" of the interface.
            if (!lock.Lock(static_cast<uint32_t>(nTimeout))) return 0;
            if (!SH_ConnectScannerAuto()) {
                // A failed connection must not keep the port, or other programs would wait for a
                // holder that has no scanner.
                lock.Unlock();
                return 0;
            }
            // The token has its lowest bit set, so it cannot be confused with the 0 of a failure.
            // It may be negative, so callers should compare with 0 and not test for a positive
            // value.
            return DeviceManager().m_hInstance;
        },
        0);
}

LUMIKIT_API int SH_ReleaseScanPort(int nToken) {
    return Guarded(
        [&]() -> int {
            CDeviceManager& m = DeviceManager();
            // A wrong token leaves both the connection and the lock as they are.
            if (nToken != m.m_hInstance) return 0;
            // The device goes before the lock, so that the next holder of the port does not find
            // it still in use here. It is gone even when Unlock then fails and the answer is 0.
            m.Disconnect();
            return lumikit::hwapi::PortLock().Unlock() ? 1 : 0;
        },
        0);
}

LUMIKIT_API int SH_GetErrCode(void) {
    CDeviceManager& m = DeviceManager();
    // While an object exists its own code is answered and the stored reason stays unread. Without
    // one, a connection that failed with 8 gives 8 on the first call and 2 on the next.
    if (m.Device() == nullptr) {
        // Once, the reason of the connection that failed and took the device object along.
        const int16_t reason = m.m_nConnectErr;
        m.m_nConnectErr = 0;
        return reason != 0 ? reason : 2;
    }
    return m.Device()->TakeErrCode();
}

LUMIKIT_API int SH_IsScannerHot(void) {
    return Guarded(
        []() -> int {
            // Goes straight to the transport and past the device manager, so it also works before
            // a connection. A failed open or read gives the same 0 as a mode byte of 0.
            if (!SC_Open()) return 0;
            unsigned char mode = 0;
            if (!SC_BulkIn(0x29, &mode, 1, 0)) return 0;
            return mode != 0 ? 1 : 0;
        },
        0);
}

// ---- forwarding ----

LUMIKIT_API int SH_ChangeScannerComm(int nMode) {
    // SH_ConnectScanner2 relies on this answer to decide whether the present device object can be
    // kept, so 0 must go on meaning "not usable in this mode".
    return Forward(0, [&](CLM9831& d) { return d.ChangeScannerComm(nMode, 1); });
}
LUMIKIT_API int SH_GetConnectionMode(void) {
    // Mode 0 is a real mode, the one SH_ConnectScannerAuto falls back to, so a missing scanner
    // needs -1.
    return Forward(-1, [](CLM9831& d) { return d.GetConnectionMode(); });
}
LUMIKIT_API int SH_GetConnectionBase(void) {
    // Going through uint16_t keeps a high base positive: the bits 0xD800 give 55296, where a
    // signed 16-bit reading would give -10240.
    return Forward(0, [](CLM9831& d) { return static_cast<uint16_t>(d.GetConnectionBase()); });
}
LUMIKIT_API int SH_ResetScanner(int bHot) {
    return Forward(0, [&](CLM9831& d) { return d.ResetScanner(bHot, 1); });
}
LUMIKIT_API int SH_CanScanner(int nCapability) {
    return Forward(0, [&](CLM9831& d) { return d.CanScanner(nCapability); });
}
LUMIKIT_API int SH_GetPreviewExp(void) {
    return Forward(0, [](CLM9831& d) { return d.GetPreviewExp(); });
}
LUMIKIT_API int SH_IsScannerReady(void) {
    return Forward(0, [](CLM9831& d) { return d.IsScannerReady(0); });
}
LUMIKIT_API int SH_IsButtonPushed(int nButton) {
    return Forward(0, [&](CLM9831& d) { return d.IsButtonPushed(nButton); });
}
LUMIKIT_API int SH_IsKTR5164(void) {
    return Forward(0, [](CLM9831& d) { return d.IsKTR5164(); });
}
LUMIKIT_API int SH_GetAttachment(void* pAttachment) {
    return Forward(0, [&](CLM9831& d) { return d.GetAttachment(pAttachment); });
}
LUMIKIT_API int SH_IsScannerHotAndHome(void) {
    return Forward(0, [](CLM9831& d) { return d.IsScannerHotAndHome(); });
}
LUMIKIT_API int SH_IsScannerHotVKHome(void) {
    return Forward(0, [](CLM9831& d) { return d.IsScannerHotVKHome(); });
}
LUMIKIT_API int SH_ADFIsPaperReady(int a, int b) {
    return Forward(0, [&](CLM9831& d) { return d.ADFIsPaperReady(a, b); });
}
LUMIKIT_API int SH_ADFLoadPage(void) {
    return Forward(0, [](CLM9831& d) { return d.ADFLoadPage(); });
}
LUMIKIT_API int SH_ADFFeedLine(int nLines) {
    return Forward(0, [&](CLM9831& d) { return d.ADFFeedLine(nLines); });
}
LUMIKIT_API int SH_ADFFeedOutPage(void) {
    return Forward(0, [](CLM9831& d) { return d.ADFFeedOutPage(); });
}
LUMIKIT_API int SH_SetImageFormat(int nFormat) {
    return Forward(0, [&](CLM9831& d) { return d.SetImageFormat(nFormat); });
}
LUMIKIT_API int SH_Scan(unsigned char* pBuf, int nLines) {
    // Neither the pointer nor the room behind it is checked here. SH_ScanInit reports the line
    // length through pLineBytes, which a caller can use to size the buffer for nLines lines.
    return Forward(0, [&](CLM9831& d) { return d.Scan(pBuf, nLines); });
}
LUMIKIT_API int SH_ScanEnd(void) {
    return Forward(0, [](CLM9831& d) { return d.ScanEnd(); });
}
LUMIKIT_API int SH_Calibrate(void* p, int a, int b) {
    return Forward(0, [&](CLM9831& d) { return d.Calibrate(p, a, b); });
}
LUMIKIT_API int SH_SetYResolution(int nResolution) {
    return Forward(0, [&](CLM9831& d) { return d.SetYResolution(nResolution); });
}
LUMIKIT_API int SH_SetTestStartStop(int nValue) {
    return Forward(0, [&](CLM9831& d) { return d.SetTestStartStop(nValue); });
}
LUMIKIT_API int SH_MotorOff(int bRelease) {
    return Forward(0, [&](CLM9831& d) { return d.MotorOff(bRelease); });
}
LUMIKIT_API int SH_MotorMoveHome(int, int bWait) {
    // The first argument of the interface is ignored; the device gets 1 in its place.
    return Forward(0, [&](CLM9831& d) { return d.MotorMoveHome(1, bWait); });
}
LUMIKIT_API int SH_MotorMoveVKHome(int a, int b) {
    return Forward(0, [&](CLM9831& d) { return d.MotorMoveVKHome(a, b); });
}
LUMIKIT_API int SH_MotorMove(int nDistance, int b, int nResolution, int d4, int bWait) {
    return Forward(0, [&](CLM9831& d) { return d.MotorMove(nDistance, b, nResolution, d4, bWait); });
}
LUMIKIT_API int SH_MotorMoveTo(int nPosition, int b, int nResolution, int d4, int bWait) {
    return Forward(0, [&](CLM9831& d) { return d.MotorMoveTo(nPosition, b, nResolution, d4, bWait); });
}
LUMIKIT_API int SH_MotorIsHome(int a) {
    return Forward(0, [&](CLM9831& d) { return d.MotorIsHome(a); });
}
LUMIKIT_API int SH_MotorAutoLER(void) {
    return Forward(0, [](CLM9831& d) { return d.MotorAutoLER(); });
}
LUMIKIT_API int SH_MotorIsBusy(int nTimeout) {
    // A 0 can come from the device or from a missing scanner. A caller that waits on this value
    // can ask SH_GetConnectionMode, which answers -1 when none is connected.
    return Forward(0, [&](CLM9831& d) { return d.MotorIsBusy(nTimeout); });
}
LUMIKIT_API int SH_DownLoadGamma(const unsigned char* pTable, int nSize) {
    return Forward(0, [&](CLM9831& d) { return d.DownLoadGamma(pTable, nSize); });
}
LUMIKIT_API int SH_CisLEDon(int a, int b, int c) {
    return Forward(0, [&](CLM9831& d) { return d.CisLEDon(a, b, c); });
}
LUMIKIT_API int SH_SetLamp(int bLampA, int bLampB) {
    return Forward(0, [&](CLM9831& d) { return d.SetLamp(bLampA, bLampB); });
}
LUMIKIT_API int SH_SetLampNow(int bLampA, int bLampB) {
    return Forward(0, [&](CLM9831& d) { return d.SetLampNow(bLampA, bLampB); });
}
LUMIKIT_API int SH_SelfTest(void) {
    return Forward(0, [](CLM9831& d) { return d.SelfTest(); });
}
LUMIKIT_API int SH_XFerTest(int a, int b, int c, int d4, int e) {
    return Forward(0, [&](CLM9831& d) { return d.XFerTest(a, b, c, d4, e); });
}
LUMIKIT_API int SH_FIFOTest(int a, int b, int c) {
    return Forward(0, [&](CLM9831& d) { return d.FIFOTest(a, b, c); });
}
LUMIKIT_API int SH_WaveTest(unsigned char* pBuf, SHScanParam* pParam, int nLines) {
    return Forward(0, [&](CLM9831& d) { return d.WaveTest(pBuf, pParam, nLines); });
}
LUMIKIT_API int SH_KeyWaveTest(void* a, void* b, int c) {
    return Forward(0, [&](CLM9831& d) { return d.KeyWaveTest(a, b, c); });
}
LUMIKIT_API int SH_PreWaveTest(int a, int b) {
    return Forward(0, [&](CLM9831& d) { return d.PreWaveTest(a, b); });
}
LUMIKIT_API int SH_EndWaveTest(void) {
    return Forward(0, [](CLM9831& d) { return d.EndWaveTest(); });
}

// ---- device object state ----

LUMIKIT_API int SH_GetLampID(int bModelLamp) {
    // With bModelLamp set, models 5 and 7 have fixed answers, 2 and 1; other models, and calls
    // with bModelLamp 0, get the lamp the mechanics report. The return type is spelled out so that
    // the returns need not agree in type.
    return Forward(1, [&](CLM9831& d) -> int {
        if (bModelLamp != 0 && d.ModelID() == 5) return 2;
        if (bModelLamp != 0 && d.ModelID() == 7) return 1;
        return d.Mechanics().LampId();
    });
}

LUMIKIT_API int SH_MotorGetPos(void) {
    return Forward(0, [](CLM9831& d) { return d.Mechanics().Position(); });
}

LUMIKIT_API void SH_GetDrviniFname(char* pszBuf) {
    if (!pszBuf) return;
    const std::string path = lumikit::engine::DriverIniPath();
    // Equality is refused too, because the terminating zero needs a byte: the longest path that
    // fits is SH_DRVINI_FNAME_SIZE - 1 characters. A longer one gives an empty string, since a
    // shortened path would name a different file.
    if (path.size() >= SH_DRVINI_FNAME_SIZE) {
        *pszBuf = '\0';
        lumikit::platform::ShowMessage(
            "The library's settings file path is " + std::to_string(path.size()) +
            " characters long, more than SH_GetDrviniFname's buffer holds: " + path);
        return;
    }
    std::memcpy(pszBuf, path.c_str(), path.size() + 1);
}

LUMIKIT_API const char* SH_GetInitFname(void) {
    CDeviceManager& m = DeviceManager();
    // The text belongs to the device object, so the pointer must be copied from before anything
    // disconnects or replaces the scanner. SH_GetInitKey follows the same rule.
    return m.Connected() ? m.Device()->IniPath().c_str() : nullptr;
}

LUMIKIT_API const char* SH_GetInitKey(void) {
    CDeviceManager& m = DeviceManager();
    return m.Connected() ? m.Device()->Caps().szModelKey : nullptr;
}

LUMIKIT_API int SH_GetModelID(void) {
    return Forward(-1, [](CLM9831& d) { return d.ModelID(); });
}

LUMIKIT_API int SH_WriteLogFile(const char* pszText) {
    if (pszText == nullptr) return 0;
    // The log is reached through the device, so without a connected scanner the text is discarded
    // and the answer is 0.
    return Forward(0, [&](CLM9831& d) { return d.Log(pszText); });
}

// The quality value is ignored and nothing is stored; the answer tells just whether a scanner is
// connected.
LUMIKIT_API int SH_SetScanQuality(int) { return DeviceManager().Connected() ? 1 : 0; }

// Without a scanner the caller's own nValue comes back, so it acts as the default: 7 gives 7, and
// 0 once connected.
LUMIKIT_API int SH_GetScannerCap(int, int nValue) { return DeviceManager().Connected() ? 0 : nValue; }

// Calls the transport whether or not a scanner is connected, and ignores its argument.
LUMIKIT_API int SH_CalibSmart(int) { return SC_Cmd2Write(); }

LUMIKIT_API void SH_Beep(int a, int b) { SC_Beep(a, b); }

}  // extern "C"
