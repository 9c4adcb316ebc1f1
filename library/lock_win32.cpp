// CLock on Windows: a critical section, which every Windows version has.
#include "library/lock.h"

#include <windows.h>

namespace usbbridge {

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CLock) &&
                  alignof(CRITICAL_SECTION) <= alignof(CLock),
              "CLock has no room for a CRITICAL_SECTION");

namespace {
CRITICAL_SECTION* Section(unsigned char* pStorage) {
    return reinterpret_cast<CRITICAL_SECTION*>(pStorage);
}
}  // namespace

CLock::CLock() { InitializeCriticalSection(Section(m_Storage)); }
CLock::~CLock() { DeleteCriticalSection(Section(m_Storage)); }
void CLock::lock() { EnterCriticalSection(Section(m_Storage)); }
void CLock::unlock() { LeaveCriticalSection(Section(m_Storage)); }

}  // namespace usbbridge
