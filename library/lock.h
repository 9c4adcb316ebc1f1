// CLock: the lock that keeps the transaction log's file name whole while a record is
// written on another thread (log/transaction_log.cpp). On Windows it is a critical
// section, so that usbbridge.dll needs no thread library: the C++ runtime of the
// win32 thread model, which the DLL is built with, has no std::mutex. Elsewhere it is
// std::mutex. Both are Lockable, so std::lock_guard takes either.
#ifndef USBBRIDGE_LIBRARY_LOCK_H
#define USBBRIDGE_LIBRARY_LOCK_H

#ifdef _WIN32

namespace usbbridge {

class CLock {
public:
    CLock();
    ~CLock();
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    void lock();
    void unlock();

private:
    // Room for a CRITICAL_SECTION (24 bytes on x86, 40 on x64; lock_win32.cpp checks),
    // so that this header needs no system header.
    alignas(void*) unsigned char m_Storage[6 * sizeof(void*)];
};

}  // namespace usbbridge

#else

#include <mutex>

namespace usbbridge {
using CLock = std::mutex;
}  // namespace usbbridge

#endif

#endif
